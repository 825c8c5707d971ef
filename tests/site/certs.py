"""A throwaway certificate authority and a leaf for the local test sites."""

import os
import re
import subprocess


def make_certificates(workdir, host):
    """A throwaway CA and a leaf for host, localhost and the loopback addresses."""
    ca_key, ca = os.path.join(workdir, "ca.key"), os.path.join(workdir, "ca.pem")
    key, csr = os.path.join(workdir, "leaf.key"), os.path.join(workdir, "leaf.csr")
    leaf, ext = os.path.join(workdir, "leaf.pem"), os.path.join(workdir, "leaf.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)

    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=vellix test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", f"/CN={host}")
    # img.<host> stands for a separate image host, reached through a tunnel of its own.
    sans = [f"DNS:{host}", f"DNS:img.{host}", "DNS:localhost", "IP:127.0.0.1", "IP:::1"]
    if re.fullmatch(r"[0-9.]+|[0-9a-fA-F:]+", host):
        sans = [f"IP:{host}"] + sans[2:]
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                f"subjectAltName={','.join(dict.fromkeys(sans))}\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", leaf, "-days", "2", "-extfile", ext)
    return ca, leaf, key
