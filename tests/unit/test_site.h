/*
 * Runs a Python server as a child process and talks to it over two pipes joined to its standard
 * input and output. Site reads one JSON line from the child to learn its ports, addresses and log
 * paths, then waits for both ports to accept. Reading a log first sends "sync" and takes one reply
 * line, so commands and replies must stay paired on the shared pipes. Json parses the ready line,
 * the replies and the log lines.
 */
#pragma once
// Starts the local test library site (tests/site/serve.py) for a test and reads its logs.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace testsite {

// A small JSON value, enough for the site's ready line and logs.
struct Json {
  // Null is the first alternative, so a default-constructed Json is null.
  std::variant<std::nullptr_t, bool, double, std::string, std::vector<Json>,
               std::map<std::string, Json>>
      v;
  // A missing key, or a value that is not an object, gives a shared static null, so lookups can be
  // chained without checks. Otherwise the reference points into this value and lives no longer
  // than it does.
  const Json& operator[](const std::string& k) const {
    static const Json none;
    const auto* o = std::get_if<std::map<std::string, Json>>(&v);
    if (!o) return none;
    auto it = o->find(k);
    return it == o->end() ? none : it->second;
  }
  const std::vector<Json>& items() const {
    static const std::vector<Json> none;
    const auto* a = std::get_if<std::vector<Json>>(&v);
    return a ? *a : none;
  }
  std::string str() const {
    const auto* s = std::get_if<std::string>(&v);
    return s ? *s : "";
  }
  // Zero also stands for a missing or non-numeric value; the Site constructor relies on this to
  // notice a ready line without a port.
  double num() const {
    const auto* d = std::get_if<double>(&v);
    return d ? *d : 0;
  }
  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v); }

  // Reads one value from the start of well-formed JSON and ignores what follows it. Empty text
  // gives null, which is what a reply becomes once the site has closed its output.
  static Json parse(const std::string& text) {
    std::size_t i = 0;
    Json j = parseAt(text, i);
    return j;
  }

 private:
  static void ws(const std::string& s, std::size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  }
  // Expects i on the opening quote and leaves it just past the closing one.
  static std::string parseString(const std::string& s, std::size_t& i) {
    std::string out;
    ++i;  // opening quote
    while (i < s.size() && s[i] != '"') {
      char c = s[i++];
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = s[i++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        // Turns the four hex digits into UTF-8 bytes: 00e9 is below 0x800, so it becomes 0xc3
        // 0xa9.
        case 'u': {
          unsigned cp = std::stoul(s.substr(i, 4), nullptr, 16);
          i += 4;
          if (cp < 0x80) {
            out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
          } else {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
          }
          break;
        }
        // An escaped quote, backslash or slash stands for itself.
        default:
          out += e;
      }
    }
    ++i;  // closing quote
    return out;
  }
  // Recursive descent with i as the one shared cursor: each call starts at a value, skips leading
  // blanks and leaves i just past that value, where the caller looks for a comma or a closing
  // bracket.
  static Json parseAt(const std::string& s, std::size_t& i) {
    ws(s, i);
    Json j;
    if (i >= s.size()) return j;
    char c = s[i];
    if (c == '{') {
      std::map<std::string, Json> o;
      ++i;
      ws(s, i);
      while (i < s.size() && s[i] != '}') {
        std::string k = parseString(s, i);
        ws(s, i);
        ++i;  // colon
        // When a key occurs twice, the later value wins.
        o[k] = parseAt(s, i);
        ws(s, i);
        if (s[i] == ',') ++i;
        ws(s, i);
      }
      ++i;
      j.v = std::move(o);
    } else if (c == '[') {
      std::vector<Json> a;
      ++i;
      ws(s, i);
      while (i < s.size() && s[i] != ']') {
        a.push_back(parseAt(s, i));
        ws(s, i);
        if (s[i] == ',') ++i;
        ws(s, i);
      }
      ++i;
      j.v = std::move(a);
    } else if (c == '"') {
      j.v = parseString(s, i);
    } else if (s.compare(i, 4, "true") == 0) {
      j.v = true;
      i += 4;
    } else if (s.compare(i, 5, "false") == 0) {
      j.v = false;
      i += 5;
    } else if (s.compare(i, 4, "null") == 0) {
      i += 4;
    } else {
      std::size_t end = i;
      // stod counts from the start of the substring, so end is a length to add to i: for "12," it
      // is 2.
      j.v = std::stod(s.substr(i), &end);
      i += end;
    }
    return j;
  }
};

// One running site; stopped (and its process reaped) on destruction.
class Site {
 public:
  // `scenario` is the JSON text of a scenario file; `args` are extra command-line words.
  explicit Site(const std::string& scenario, std::vector<std::string> args = {}) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/vellix-site-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::string scenarioFile = dir_ + "/scenario.json";
    std::ofstream(scenarioFile) << scenario;
    int in[2], out[2];
    // in carries commands to the child, out carries its replies back.
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv = {VELLIX_PYTHON,
                                     VELLIX_TEST_SOURCE_DIR "/site/serve.py",
                                     "--dir",
                                     dir_,
                                     "--scenario",
                                     scenarioFile,
                                     "--lifetime",
                                     "120"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // If the child kept its copy of the write end, its own input would never reach end of file
      // when the parent closes toSite_.
      close(in[1]);
      close(out[0]);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      execv(cargv[0], cargv.data());
      // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process.
      _exit(127);
    }
    close(in[0]);
    // With this end still open here, readLine would wait forever on a child that died instead of
    // seeing end of file.
    close(out[1]);
    toSite_ = in[1];
    // A process started later must not inherit this end, or the site's input would stay open after
    // toSite_ is closed.
    fcntl(toSite_, F_SETFD, FD_CLOEXEC);
    fromSite_ = fdopen(out[0], "r");
    fcntl(out[0], F_SETFD, FD_CLOEXEC);
    ready_ = Json::parse(readLine());
    if (ready_["port"].num() == 0) throw std::runtime_error("test site did not start");
    waitForPort(port());
    waitForPort(proxyPort());
  }

  ~Site() {
    if (toSite_ >= 0) close(toSite_);  // the site stops when its input closes
    if (fromSite_) fclose(fromSite_);
    bool ended = false;
    // Gives the child about a second, 50 polls of 20 ms, to stop by itself; after that it is
    // killed, and the blocking waitpid reaps it.
    for (int i = 0; i < 50 && !ended; ++i) {
      ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string url(const std::string& path) const { return ready_["direct_url"].str() + path; }
  std::string ca() const { return ready_["ca"].str(); }
  int port() const { return static_cast<int>(ready_["port"].num()); }
  int proxyPort() const { return static_cast<int>(ready_["proxy_port"].num()); }
  std::string baseUrl() const { return ready_["base_url"].str(); }
  const std::string& dir() const { return dir_; }

  // Every answered request so far (waits until answers in progress are logged).
  std::vector<Json> requests() { return readLog(ready_["requests_log"].str()); }
  // Every closed proxy tunnel; waits a moment for tunnels still closing.
  std::vector<Json> tunnels() {
    // Asks up to 100 times, 20 ms apart, so about two seconds at most; the log is then read even
    // if tunnels are still open. An empty reply counts as zero open tunnels and ends the loop.
    for (int i = 0; i < 100; ++i) {
      std::string cmd = "sync\n";
      if (write(toSite_, cmd.data(), cmd.size()) <= 0) break;
      if (Json::parse(readLine())["tunnels_open"].num() == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return readLog(ready_["tunnels_log"].str());
  }

  // The value of a request header (lower-case name), "" when absent.
  static std::string header(const Json& request, const std::string& name) {
    // Each header is a [name, value] pair; the first match wins, and names are compared exactly.
    for (const Json& h : request["headers"].items()) {
      if (h.items().size() == 2 && h.items()[0].str() == name) return h.items()[1].str();
    }
    return "";
  }

 private:
  // The ready line may come a moment before the listening sockets accept.
  static void waitForPort(int port) {
    // Tries for about five seconds, with a new socket each time because a socket whose connect
    // failed is not portably reusable. It returns quietly even if the port never accepts.
    for (int i = 0; i < 250; ++i) {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(s);
      if (ok) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::string readLine() {
    std::string line;
    int c;
    while ((c = fgetc(fromSite_)) != EOF && c != '\n') line += static_cast<char>(c);
    return line;
  }

  std::vector<Json> readLog(const std::string& path) {
    std::string cmd = "sync\n";
    // The reply must be consumed even though its content is not needed here, or the next readLine
    // would get this old line.
    if (write(toSite_, cmd.data(), cmd.size()) > 0) readLine();
    std::vector<Json> out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }

  std::string dir_;
  pid_t pid_ = -1;
  int toSite_ = -1;
  // Owns the read end of the pipe, so fclose closes the descriptor too.
  FILE* fromSite_ = nullptr;
  Json ready_;
};

}  // namespace testsite
