"""What a test site serves: its books and its fault rules (see README.md)."""

import json
import re
import time

import books as booklib


class Rule:
    FIELDS = {"path", "path_regex", "times", "after", "status", "reason", "headers", "body",
              "content_type", "delay_ms", "slow", "stall", "abort", "short", "redirect",
              "gzip", "huge_header", "oversize", "truncate", "append", "no_length", "stray",
              "comment", "for_seconds", "gzip_truncate", "close_delimited"}

    def __init__(self, index, spec):
        unknown = set(spec) - self.FIELDS
        if unknown:
            raise ValueError(f"rule {index}: unknown fields {sorted(unknown)}")
        if ("path" in spec) == ("path_regex" in spec):
            raise ValueError(f"rule {index}: give exactly one of path, path_regex")
        self.index = index
        self.spec = spec
        self.path = spec.get("path")
        self.regex = re.compile(spec["path_regex"]) if "path_regex" in spec else None
        self.times = spec.get("times")
        self.after = int(spec.get("after", 0))
        self.seen = 0
        # A storm: the rule applies for this long from the first request it applied to.
        self.for_seconds = spec.get("for_seconds")
        self.first = None

    def matches(self, target):
        if self.path is not None:
            return target == self.path
        return self.regex.fullmatch(target) is not None

    def take(self, target):
        """Counts a matching request; true when the rule applies to it."""
        if not self.matches(target):
            return False
        self.seen += 1
        k = self.seen - self.after
        if k < 1:
            return False
        if self.for_seconds is not None:
            now = time.monotonic()
            if self.first is None:
                self.first = now
            if now - self.first >= float(self.for_seconds):
                return False
        return self.times is None or k <= int(self.times)


class Scenario:
    def __init__(self, data=None):
        data = dict(data or {})
        self.books = {}
        for book_id, spec in (data.get("books") or {"bbb/0003": 25}).items():
            self.books[book_id] = booklib.Book(book_id, spec)
        self.rules = [Rule(i, r) for i, r in enumerate(data.get("rules", []))]
        self.delay_ms = float(data.get("delay_ms", 0))
        self.protocol = data.get("protocol", "h2")
        # Which validators image answers carry (and conditional requests are judged by).
        self.validators = set(data.get("validators", ["etag", "last-modified"]))
        unknown = self.validators - {"etag", "last-modified"}
        if unknown:
            raise ValueError(f"unknown validators {sorted(unknown)}")
        # (book id, page) -> revision; a revised page serves a different image.
        self.revisions = {}

    def command(self, cmd):
        """Changes the scenario between two runs of a test; see README.md."""
        if "rules" in cmd:
            self.rules = [Rule(i, r) for i, r in enumerate(cmd["rules"])]
        if "revise" in cmd:
            key = (cmd["revise"]["book"], int(cmd["revise"]["page"]))
            self.revisions[key] = self.revisions.get(key, 0) + 1
        if "validators" in cmd:
            self.validators = set(cmd["validators"])
        return {"ok": True, "revisions": {f"{b} {n}": r for (b, n), r in self.revisions.items()}}

    @classmethod
    def load(cls, path):
        with open(path) as f:
            return cls(json.load(f))
