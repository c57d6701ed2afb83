/*
 * Runs the agent binary as a child process with its own config home, log file and two loopback
 * ports, and talks to it with curl and over a given D-Bus bus. The ports are picked at
 * construction, so URLs and SelfOrigin are known before Start. Start must succeed before Request
 * or Wait mean anything. Stop and Wait reap the child and set pid_ to -1; the destructor SIGKILLs
 * whatever is still running.
 */
#include "tests/running_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "internal/common/subprocess.h"
#include "tests/agent_process.h"

namespace orvn::testing {

// Binding with port zero lets the kernel choose a free loopback port, which is read back with
// getsockname; the socket is closed at once, so the port is only known free at that moment.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The method is prefixed with the interface name, so "Foo" is called as
// com.orvenna.BrowserAgent1.Foo, and the caller's args follow the fixed destination and object
// path.
std::string CallAgentMethod(const PrivateBus& bus, const std::string& method,
                            const std::vector<std::string>& args) {
  std::vector<std::string> call{"--dest", "com.orvenna.BrowserAgent", "--object-path",
                                "/com/orvenna/BrowserAgent", "--method",
                                "com.orvenna.BrowserAgent1." + method};
  call.insert(call.end(), args.begin(), args.end());
  return bus.Gdbus(call);
}

RunningAgent::RunningAgent() : http_port_(FreePort()), https_port_(FreePort()) {
  mkdir(home_.Path("orvn-browser-linux").c_str(), 0700);
}

// Reaping after SIGKILL keeps the child from lingering as a zombie.
RunningAgent::~RunningAgent() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string RunningAgent::ConfigPath(const std::string& name) const {
  return home_.Path("orvn-browser-linux/" + name);
}

std::string RunningAgent::ConfigFile(const std::string& name) const {
  return home_.Read("orvn-browser-linux/" + name);
}

std::string RunningAgent::Log() const { return home_.Read("agent.log"); }

std::string RunningAgent::SelfOrigin() const {
  return "https://localhost:" + std::to_string(https_port_);
}

// Success means the log names each listener as either listening or failed to bind, so true does
// not prove both ports are bound.
bool RunningAgent::Start(std::vector<std::string> args) {
  std::vector<std::string> argv{AgentBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env{
      "XDG_CONFIG_HOME=" + home_.path(),
      "TOVK_HTTP_ADDR=127.0.0.1:" + std::to_string(http_port_),
      "TOVK_HTTPS_ADDR=127.0.0.1:" + std::to_string(https_port_),
      "TOVK_LOG_PATH=" + home_.Path("agent.log"),
  };
  // Without a bus of the test's own, the agent must not find the desktop's
  // session bus either: point its runtime folder at an empty one.
  mkdir(home_.Path("run").c_str(), 0700);
  env.push_back("XDG_RUNTIME_DIR=" + home_.Path("run"));
  env.insert(env.end(), extra_env_.begin(), extra_env_.end());
  Expected<pid_t> pid = Spawn(argv, EnvironWith(env, {"DISPLAY", "WAYLAND_DISPLAY",
                                                      "TOVK_ALLOWED_ORIGINS",
                                                      "DBUS_SESSION_BUS_ADDRESS"}));
  // Polling ends early when the child exits; exit_status_ keeps its exit code, or -1 if a signal
  // ended it.
  if (!pid) return false;
  pid_ = *pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string log = Log();
    bool http = log.find("HTTP listening") != std::string::npos ||
                log.find("HTTP bind failed") != std::string::npos;
    bool https = log.find("HTTPS listening") != std::string::npos ||
                 log.find("HTTPS bind failed") != std::string::npos;
    if (http && https) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Returns -1 on timeout, when nothing runs, or when a signal ended the child; only a normal exit
// yields its code.
int RunningAgent::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// If the agent outlives the timeout, pid_ is kept, so the destructor still kills it.
int RunningAgent::Stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  return Wait(timeout);
}

HttpReply RunningAgent::Request(const std::string& method, const std::string& url_path,
                                const std::vector<std::string>& headers, const std::string& body,
                                bool https) const {
  std::string base = https ? "https://127.0.0.1:" + std::to_string(https_port_)
                           : "http://127.0.0.1:" + std::to_string(http_port_);
  // --path-as-is sends dot segments in the path unsquashed.
  std::vector<std::string> argv{"curl", "-sS", "-i", "--max-time", "20", "--path-as-is",
                                "-X", method};
  // -I is used for HEAD because -X HEAD would make curl wait for a body.
  if (method == "HEAD") argv = {"curl", "-sS", "-i", "--max-time", "20", "--path-as-is", "-I"};
  // HTTPS trusts only the agent's own tls.crt from its config folder.
  if (https) {
    argv.push_back("--cacert");
    argv.push_back(ConfigPath("tls.crt"));
  }
  for (const auto& h : headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  RunOptions opts;
  if (!body.empty()) {
    // The body goes through stdin with --data-binary so its bytes are sent unchanged.
    argv.push_back("--data-binary");
    argv.push_back("@-");
    opts.input = body;
  }
  argv.push_back(base + url_path);
  opts.timeout = std::chrono::seconds(30);
  HttpReply reply;
  Expected<RunResult> r = Run(argv, opts);
  // On curl failure status keeps its default and error holds curl's stderr or the spawn error.
  if (!r || r->exit_status != 0) {
    reply.error = r ? r->err : r.error().message();
    return reply;
  }
  std::string out = r->out;
  // Skip interim replies such as "100 Continue".
  for (;;) {
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) {
      reply.error = "no header end in: " + out;
      return reply;
    }
    std::string head = out.substr(0, end);
    std::string rest = out.substr(end + 4);
    // The three characters after the first space give the code: "HTTP/1.1 403 Forbidden" yields
    // 403.
    reply.status = std::stoi(head.substr(head.find(' ') + 1, 3));
    if (reply.status == 100) {
      out = rest;
      continue;
    }
    // Header names are lowercased and leading spaces cut from values; a repeated header keeps its
    // last value.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos
                                                                         : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        reply.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = next;
    }
    reply.body = rest;
    return reply;
  }
}

}  // namespace orvn::testing
