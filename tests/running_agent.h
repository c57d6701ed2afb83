// A real agent service process for end-to-end tests: a private
// configuration folder, free loopback ports for both listeners, the log in a
// file, and an HTTP client (curl) that verifies the agent's own certificate.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace orvn::testing {

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

// gdbus call of a method of the agent's D-Bus object on `bus`: its standard
// output, or "ERROR: " and gdbus's complaint.
std::string CallAgentMethod(const PrivateBus& bus, const std::string& method,
                            const std::vector<std::string>& args = {});

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;   // names in lower case; last value wins
  std::string body;
  std::string error;   // curl's complaint when no reply came
};

class RunningAgent {
 public:
  // Prepares the configuration folder; Start() launches the agent.
  RunningAgent();
  ~RunningAgent();
  RunningAgent(const RunningAgent&) = delete;
  RunningAgent& operator=(const RunningAgent&) = delete;

  // Extra environment entries ("NAME=value") for the next Start().
  void SetEnv(const std::string& entry) { extra_env_.push_back(entry); }
  // Launches the agent and waits until both listeners report (bound or
  // failed) in the log. False when the process ended or nothing came.
  bool Start(std::vector<std::string> args = {"--no-tray"});
  // Sends SIGTERM and waits for the end; returns the exit status (-1: none).
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the process to end by itself; returns the exit status (-1: none).
  int Wait(std::chrono::milliseconds timeout);

  // One request with curl. `url_path` is appended to the HTTP or HTTPS base.
  HttpReply Request(const std::string& method, const std::string& url_path,
                    const std::vector<std::string>& headers = {}, const std::string& body = "",
                    bool https = false) const;

  std::string Log() const;
  const TempDir& home() const { return home_; }
  std::string ConfigPath(const std::string& name) const;
  std::string ConfigFile(const std::string& name) const;
  // The exit status of a process that ended during Start(); -1 otherwise.
  int exit_status() const { return exit_status_; }
  int http_port() const { return http_port_; }
  // The running agent's process id; -1 when none runs.
  pid_t pid() const { return pid_; }
  int https_port() const { return https_port_; }
  // "https://localhost:PORT": the agent's own origin.
  std::string SelfOrigin() const;

 private:
  TempDir home_;
  int http_port_;
  int https_port_;
  std::vector<std::string> extra_env_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

}  // namespace orvn::testing
