// The simulated BMC for tests: ipmi_sim (Debian package openipmi) with the
// configuration in tests/ipmi/fixture/, on a free UDP port of the loopback
// interface, in a scratch directory of the test's own.
//
//   zx::testing::IpmiSimulator bmc(scratch);       // started, answering
//   bmc.Ipmitool({"sel", "elist"});                // ipmitool -I lanplus ...
//   bmc.Freeipmi("ipmi-sensors", {});              // FreeIPMI, same BMC
//   bmc.Command("sensor_set_value 0x20 0 0x30 95 1");  // the simulator's own commands
//
// The BMC's sensors, SEL entries and chassis are described in
// tests/ipmi/fixture/README.md. The administrator's password is made afresh
// for every simulator and kept in files of mode 0600 (PasswordFile() for
// ipmitool -f and the platform backend, FreeipmiConfig() for FreeIPMI's
// --config-file), never on a command line.
//
// A target that includes this header links `zxipmisim` (CMake), which
// carries the paths below and builds the chassis module.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifndef ZX_IPMI_FIXTURE_DIR
#error "link the zxipmisim target: it defines ZX_IPMI_FIXTURE_DIR and ZX_IPMI_CHASSIS_MODULE"
#endif

extern char** environ;

namespace zx::testing {

struct ToolResult {
  int status = -1;  // exit status, or -1 when the tool did not exit normally
  std::string out;
  std::string err;
};

struct IpmiSimulatorOptions {
  // Run events.emu after bmc.emu: the SEL holds the fixture's twelve
  // entries. Without it the SEL starts empty and every sensor is healthy.
  bool fill_sel = true;
};

class IpmiSimulator {
 public:
  static constexpr const char* kUser = "zxadmin";
  static constexpr const char* kBmcName = "zxbmc";

  // Starts the simulator in `scratch` (created when missing) and waits until
  // it answers Get Device ID over RMCP+. Throws std::runtime_error, with the
  // simulator's output, when it does not come up.
  explicit IpmiSimulator(std::filesystem::path scratch, IpmiSimulatorOptions options = {})
      : scratch_(std::move(scratch)), options_(options) {
    std::filesystem::create_directories(scratch_);
    // FreeIPMI keeps its SDR cache only in a folder of the user's own.
    std::filesystem::create_directories(scratch_ / "sdr-cache");
    std::filesystem::permissions(scratch_ / "sdr-cache", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    password_ = RandomPassword();
    WritePrivate(PasswordFile(), password_);
    for (int attempt = 0;; ++attempt) {
      port_ = FreeUdpPort();
      PrepareStateDir();
      WriteConfiguration();
      Launch(options_.fill_sel);
      if (WaitUntilAnswering()) return;
      const bool exited = !Running();
      Kill();
      // Another process may have taken the port between the probe and the
      // simulator's bind: try another one.
      if (!exited || attempt == 2) {
        throw std::runtime_error("ipmi_sim did not answer on port " + std::to_string(port_) +
                                 ":\n" + Log());
      }
    }
  }

  IpmiSimulator(const IpmiSimulator&) = delete;
  IpmiSimulator& operator=(const IpmiSimulator&) = delete;
  ~IpmiSimulator() { Kill(); }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string Host() const { return "127.0.0.1"; }
  // "127.0.0.1:PORT", the form of FreeIPMI and of `zxsim platform ipmi --lan`.
  std::string HostAndPort() const { return Host() + ":" + std::to_string(port_); }
  const std::filesystem::path& ScratchDir() const { return scratch_; }
  std::filesystem::path StateDir() const { return scratch_ / "state"; }
  std::filesystem::path PasswordFile() const { return scratch_ / "bmc-password"; }
  std::filesystem::path FreeipmiConfig() const { return scratch_ / "freeipmi.conf"; }
  std::filesystem::path LogFile() const { return scratch_ / "ipmi_sim.log"; }
  std::filesystem::path SelFile() const { return StateDir() / "ipmi_sim" / kBmcName / "sel.20"; }

  // Runs one of the simulator's commands (ipmi_sim_cmd(5): sensor_set_value,
  // sensor_set_bit, sel_add, ...) and returns what it printed. Throws when
  // the simulator reports an error or does not finish the command in time.
  std::string Command(std::string_view line) {
    const std::string marker = "zx_done_" + std::to_string(++commands_);
    const std::uintmax_t start = LogSize();
    const std::string text = std::string(line) + "\n" + marker + "\n";
    if (stdin_fd_ < 0 ||
        ::write(stdin_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("ipmi_sim takes no commands (not running)");
    }
    const std::string done = "Unknown command: " + marker;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const std::string out = Log().substr(start);
      const std::size_t end = out.find(done);
      if (end != std::string::npos) {
        const std::string answer = out.substr(0, end);
        // The simulator marks its errors with "**"; the marker's own line
        // is the last one.
        const std::size_t error = answer.find("**");
        if (error != std::string::npos && error + 2 < answer.size()) {
          throw std::runtime_error("ipmi_sim refused '" + std::string(line) + "': " + answer);
        }
        return answer;
      }
      if (std::chrono::steady_clock::now() > deadline || !Running()) {
        throw std::runtime_error("ipmi_sim did not finish '" + std::string(line) + "':\n" + out);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // ipmitool over RMCP+ to this BMC with `args` after the connection options.
  ToolResult Ipmitool(const std::vector<std::string>& args) const {
    // Cipher suite 3 named: asking the simulator for its suites costs a
    // ten-second timeout per call (it does not answer that request).
    std::vector<std::string> argv = {"ipmitool",
                                     "-I",
                                     "lanplus",
                                     "-C",
                                     "3",
                                     "-H",
                                     Host(),
                                     "-p",
                                     std::to_string(port_),
                                     "-U",
                                     kUser,
                                     "-f",
                                     PasswordFile().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
  }

  // A FreeIPMI tool (ipmi-sel, ipmi-sensors, ipmi-chassis, ...) to this BMC.
  // Its SDR cache lives in the scratch directory.
  ToolResult Freeipmi(const std::string& tool, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {tool, "-h", HostAndPort(),
                                     "--config-file=" + FreeipmiConfig().string()};
    if (tool == "ipmi-sel" || tool == "ipmi-sensors") {
      argv.push_back("--sdr-cache-directory=" + (scratch_ / "sdr-cache").string());
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
  }

  // Stops the simulator (as a BMC that goes away); the state directory stays.
  void Stop() { Kill(); }

  // Stops and starts the simulator again on the same port, with the SDRs,
  // the sensors at their healthy values and no new events: as a BMC that
  // restarts. `clear_sel` drops the SEL too, as a BMC whose log was cleared
  // behind the reader's back; otherwise the simulator reads its SEL back.
  void Restart(bool clear_sel) {
    Kill();
    if (clear_sel) std::filesystem::remove(SelFile());
    Launch(false);
    if (!WaitUntilAnswering()) {
      throw std::runtime_error("ipmi_sim did not answer after a restart:\n" + Log());
    }
  }

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  std::string Log() const {
    std::ifstream in(LogFile(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Runs a program with `argv` (no shell) and collects its output, by way
  // of files in the scratch directory.
  ToolResult Run(const std::vector<std::string>& argv) const {
    std::string out_name = (scratch_ / "tool-out-XXXXXX").string();
    std::string err_name = (scratch_ / "tool-err-XXXXXX").string();
    const int out_fd = ::mkstemp(out_name.data());
    const int err_fd = ::mkstemp(err_name.data());
    ToolResult result;
    if (out_fd < 0 || err_fd < 0) {
      if (out_fd >= 0) ::close(out_fd);
      if (err_fd >= 0) ::close(err_fd);
      result.err = "cannot make output files in " + scratch_.string();
      return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ) == 0) {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    } else {
      result.err = "cannot run " + argv[0];
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_fd);
    ::close(err_fd);
    result.out = Slurp(out_name);
    result.err += Slurp(err_name);
    std::filesystem::remove(out_name);
    std::filesystem::remove(err_name);
    return result;
  }

 private:
  static std::string Slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static std::string RandomPassword() {
    static constexpr char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string password;
    for (int i = 0; i < 16; ++i) password.push_back(kAlphabet[pick(device)]);
    return password;
  }

  static void WritePrivate(const std::filesystem::path& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("cannot write " + file.string());
    }
    ::fchmod(fd, 0600);
    ::close(fd);
  }

  static int FreeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("no free UDP port on the loopback interface");
    }
    ::close(fd);
    return ntohs(address.sin_port);
  }

  static std::string Fill(std::string text, const std::string& name, const std::string& value) {
    for (std::size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
    return text;
  }

  // A fresh state directory with the SDRs compiled from the fixture's source.
  void PrepareStateDir() {
    std::filesystem::remove_all(StateDir());
    const std::filesystem::path bmc_dir = StateDir() / "ipmi_sim" / kBmcName;
    std::filesystem::create_directories(bmc_dir);
    const ToolResult compiled = Run({"sdrcomp", "-o", (bmc_dir / "sdr.20.main").string(),
                                     std::string(ZX_IPMI_FIXTURE_DIR) + "/sensors.sdrs"});
    if (compiled.status != 0) {
      throw std::runtime_error("sdrcomp failed: " + compiled.out + compiled.err);
    }
  }

  void WriteConfiguration() {
    const std::filesystem::path fixture = ZX_IPMI_FIXTURE_DIR;
    std::string lan = Slurp(fixture / "lan.conf.in");
    lan = Fill(lan, "@PORT@", std::to_string(port_));
    lan = Fill(lan, "@CHASSIS_MODULE@", ZX_IPMI_CHASSIS_MODULE);
    lan = Fill(lan, "@USER@", kUser);
    lan = Fill(lan, "@PASSWORD@", password_);
    WritePrivate(scratch_ / "lan.conf", lan);
    WritePrivate(scratch_ / "with-events.emu", "include \"" + (fixture / "bmc.emu").string() +
                                                   "\"\ninclude \"" +
                                                   (fixture / "events.emu").string() + "\"\n");
    // FreeIPMI needs its open-session-privilege workaround for this
    // simulator (it refuses the privilege level otherwise).
    WritePrivate(FreeipmiConfig(), "username " + std::string(kUser) + "\npassword " + password_ +
                                       "\ndriver-type LAN_2_0\nprivilege-level ADMIN\n"
                                       "cipher-suite-id 3\nworkaround-flags opensesspriv\n");
  }

  // Starts ipmi_sim with its commands on a pipe from us (it ends when the
  // pipe closes, so a test that dies takes its simulator along) and its
  // output in the log file.
  void Launch(bool fill_sel) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int log_fd = ::open(LogFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string commands = fill_sel ? (scratch_ / "with-events.emu").string()
                                          : std::string(ZX_IPMI_FIXTURE_DIR) + "/bmc.emu";
    const std::vector<std::string> argv = {
        "ipmi_sim",         "-c", (scratch_ / "lan.conf").string(), "-f", commands, "-s",
        StateDir().string()};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, "ipmi_sim", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[0]);
    ::close(log_fd);
    if (spawned != 0) {
      ::close(pipe_fds[1]);
      pid_ = -1;
      throw std::runtime_error("cannot run ipmi_sim (is the openipmi package installed?)");
    }
    stdin_fd_ = pipe_fds[1];
  }

  std::uintmax_t LogSize() const {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(LogFile(), error);
    return error ? 0 : size;
  }

  bool WaitUntilAnswering() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!Running()) return false;
      if (Ipmitool({"-N", "1", "-R", "1", "raw", "0x06", "0x01"}).status == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Closes the command pipe (the simulator quits), then waits; a simulator
  // that does not go within five seconds is killed.
  void Kill() {
    if (stdin_fd_ >= 0) {
      ::close(stdin_fd_);
      stdin_fd_ = -1;
    }
    if (pid_ <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  std::filesystem::path scratch_;
  IpmiSimulatorOptions options_;
  std::string password_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  unsigned commands_ = 0;
};

}  // namespace zx::testing
