// zxcimd: the CIM-XML server (DMTF DSP0200 over HTTP/HTTPS) in front of the
// object manager of a platform state root.
//
//   zxcimd [--root DIR] [--listen ADDR:PORT] [--tls-cert FILE --tls-key FILE]
//          [--socket PATH | --no-socket]
//          [--users FILE] [--rights FILE] [--allow-anonymous] [--allow-insecure]
//          [--max-connections N] [--max-per-client N] [--listen-backlog N]
//          [--io-threads N]
//          [--allow-local-destinations] [--delivery-retry-attempts N]
//          [--delivery-retry-interval S] [--delivery-timeout S] [--delivery-queue N]
//          [--destination-ca FILE]
//          [--open-metrics]
//   zxcimd [--root DIR] [--users FILE] passwd USER     (password on standard input)
//
// Beside POST /cimom it serves GET /metrics (Prometheus text format) to
// users holding the metrics right, or to everyone with --open-metrics.
//
// It is the object manager service of its state root: besides the TCP
// listener it serves the same CIM-XML on the local socket
// <root>/run/zxcimd.sock (zxwmi uses it whenever it answers), where a
// client is known by its process's credentials (no password; the rights
// file applies to that user) and the impersonation level it states is
// carried. The socket is open to the service's own user and group.
//
// It runs in the foreground, writes one access line per request on standard
// output and its own messages on standard error, and stops on SIGTERM or
// SIGINT once the requests under way are answered.
//
// Exit status: 0 after a clean stop or a changed password, 1 when serving
// or the password change failed, 2 for a wrong command line.
#include <malloc.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "backends/platform_backends.h"
#include "cimom/object_manager.h"
#include "cimom/providers/builtin_providers.h"
#include "cimom/rights.h"
#include "compat/com/activation.h"
#include "compat/com/hresult.h"
#include "compat/win32/state_root.h"
#include "compat/win32/text.h"
#include "server/auth.h"
#include "server/dispatcher.h"
#include "server/http_server.h"
#include "server/indication_delivery.h"
#include "server/metrics/metrics_endpoint.h"
#include "server/metrics/own_reads.h"
#include "server/metrics/platform_collector.h"
#include "server/metrics/server_metrics.h"
#include "server/object_manager_backend.h"
#include "server/service_endpoint.h"
#include "tools/common/stream_status.h"
#include "tools/zxcimd/idle_memory_release.h"

namespace {

constexpr int kHttpPort = 5988;
constexpr int kHttpsPort = 5989;

std::filesystem::path DefaultUsersFile() {
  return zx::platform::StateRoot() / "etc" / "zxcimd-users";
}

// One line from standard input, without echo when it is a terminal.
bool ReadPassword(std::string* out) {
  const bool terminal = isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (terminal) {
    std::fprintf(stderr, "Password: ");
    std::fflush(stderr);
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fprintf(stderr, "\n");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  *out = std::move(line);
  return got;
}

int Passwd(const std::filesystem::path& users, const std::string& user) {
  std::string password;
  if (!ReadPassword(&password) || password.empty()) {
    std::fprintf(stderr, "zxcimd: no password given on standard input\n");
    return 1;
  }
  std::string error;
  const bool ok = zx::cimxml::SetUserPassword(users, user, password, &error);
  std::fill(password.begin(), password.end(), '\0');
  if (!ok) {
    std::fprintf(stderr, "zxcimd: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "zxcimd: password of %s set in %s\n", user.c_str(), users.c_str());
  return 0;
}

unsigned RightOf(zx::cimom::AccessKind kind) {
  switch (kind) {
    case zx::cimom::AccessKind::kRead:
      return zx::rights::kRead;
    case zx::cimom::AccessKind::kWrite:
      return zx::rights::kWrite;
    case zx::cimom::AccessKind::kExecute:
      return zx::rights::kExecute;
  }
  return zx::rights::kAll;
}

// Who a request on the local socket runs as: the peer's user, as the
// default rule names it, at the impersonation level the client stated
// (impersonate when it stated none); a level above what the peer's
// authentication allows is lowered to it, an unknown one refused.
bool ServicePrincipal(const zx::cimxml::LocalPeer& peer, const zx::cimxml::HeaderLookup& header,
                      zx::platform::CallContext* context, std::string* refusal) {
  if (!zx::cimxml::DefaultLocalPrincipal(peer, header, context, refusal)) return false;
  std::optional<zx::platform::ImpersonationLevel> requested;
  if (const std::string stated = header(zx::cimxml::kImpersonationHeader); !stated.empty()) {
    requested = zx::cimxml::ParseImpersonationLevel(stated);
    if (!requested) {
      *refusal = "unknown impersonation level \"" + stated + "\"";
      return false;
    }
  }
  const auto ceiling = context->authenticated ? zx::platform::ImpersonationLevel::kDelegate
                                              : zx::platform::ImpersonationLevel::kIdentify;
  context->level = zx::cimxml::CarriedImpersonationLevel(requested, context->level, ceiling);
  return true;
}

struct ServeOptions {
  std::string listen;
  std::filesystem::path socket;  // empty: no local socket
  std::string tls_cert;
  std::string tls_key;
  std::filesystem::path users;
  std::filesystem::path rights;
  bool allow_anonymous = false;
  bool allow_insecure = false;
  bool open_metrics = false;
  std::size_t max_connections = 64;
  std::size_t max_per_client = 32;
  int listen_backlog = 511;
  unsigned io_threads = 0;
  std::size_t max_body = 1u << 20;
  int read_timeout = 10;
  int handshake_timeout = 10;
  std::size_t cache_entries = 32;
  zx::cimxml::DeliveryOptions delivery;
};

int Serve(const ServeOptions& o) {
  const bool tls = !o.tls_cert.empty() || !o.tls_key.empty();
  if (tls && (o.tls_cert.empty() || o.tls_key.empty())) {
    std::fprintf(stderr, "zxcimd: --tls-cert and --tls-key go together\n");
    return 2;
  }
  zx::cimxml::HttpServerOptions http;
  const std::string listen = o.listen.empty() ? "127.0.0.1" : o.listen;
  if (!zx::cimxml::ParseListenAddress(listen, tls ? kHttpsPort : kHttpPort, &http.host,
                                      &http.port)) {
    std::fprintf(stderr, "zxcimd: --listen takes ADDR:PORT, not %s\n", listen.c_str());
    return 2;
  }
  if (!tls && !o.allow_insecure && !zx::cimxml::IsLoopbackAddress(http.host)) {
    std::fprintf(stderr,
                 "zxcimd: refusing plain HTTP on %s, which is not a loopback address: give "
                 "--tls-cert and --tls-key, or --allow-insecure\n",
                 http.host.c_str());
    return 2;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(zx::platform::StateRoot(), ec)) {
    std::fprintf(stderr, "zxcimd: state root %s does not exist (create it with: zxsim init)\n",
                 zx::platform::StateRoot().c_str());
    return 1;
  }
  // A rights file that does not parse is a configuration error: say so now
  // rather than refuse every request later.
  zx::rights::Policy policy;
  std::string error;
  if (!zx::rights::Policy::Load(o.rights, &policy, &error)) {
    std::fprintf(stderr, "zxcimd: %s\n", error.c_str());
    return 1;
  }
  // The users file is read again whenever it changes, so `zxcimd passwd`
  // takes effect without a restart.
  auto users = std::make_shared<zx::cimxml::UsersFile>(o.users);
  if (std::filesystem::exists(o.users, ec)) {
    if (!users->Load(&error)) {
      std::fprintf(stderr, "zxcimd: %s\n", error.c_str());
      return 1;
    }
  } else if (!o.allow_anonymous) {
    std::fprintf(stderr,
                 "zxcimd: no users file %s yet: nobody can log in (add a user with: zxcimd "
                 "passwd USER)\n",
                 o.users.c_str());
  }

  // The module reaches the platform's health driver; the root's platform
  // (simulated, or the server's controller) answers it.
  zx::backends::RegisterHealthDevice();
  // A root on the server's controller gets its event-log watcher.
  zx::backends::StartChangeAgents();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);

  zx::cimom::ObjectManager::Options om;
  om.builtin_providers = zx::cimom::BuiltinProviders();
  const std::filesystem::path rights_file = o.rights;
  // The metrics' own reads pass the rules: the scraping client's metrics
  // right is what counts for them.
  const zx::metrics::OwnReads own_reads;
  om.access_check =
      own_reads.Wrap([rights_file](std::wstring_view name_space, zx::cimom::AccessKind kind,
                                   const zx::platform::CallContext& context) {
        return zx::rights::CheckAccess(rights_file, name_space, RightOf(kind), context);
      });
  std::unique_ptr<zx::cimom::ObjectManager> manager;
  std::wstring om_error;
  const HRESULT started = zx::cimom::ObjectManager::Start(std::move(om), &manager, &om_error);
  if (FAILED(started)) {
    std::fprintf(stderr, "zxcimd: the object manager did not start: %s %s\n",
                 DescribeHresult(started).c_str(), zx::text::ToUtf8(om_error).c_str());
    return 1;
  }

  zx::cimxml::ObjectManagerBackend backend(*manager);
  zx::cimxml::DispatcherOptions dispatch;
  dispatch.default_host = http.host + ":" + std::to_string(http.port);
  dispatch.cache_entries = o.cache_entries;
  zx::cimxml::Dispatcher dispatcher(backend, dispatch);

  // The metrics: the server's own counters and the platform's state read
  // through the object manager at each scrape.
  std::atomic<const zx::cimxml::HttpServer*> running{nullptr};
  std::atomic<const zx::cimxml::IndicationDelivery*> delivering{nullptr};
  zx::metrics::ServerMetrics server_metrics([&running, &delivering, &dispatcher] {
    zx::metrics::ServerReadings now;
    if (const auto* server = running.load()) now.open_connections = server->open_connections();
    const zx::cimxml::Dispatcher::CacheStats cache = dispatcher.cache_stats();
    now.answer_reuse_hits = cache.hits;
    now.answer_reuse_misses = cache.misses;
    if (const auto* delivery = delivering.load()) {
      const zx::cimxml::DeliveryCounters totals = delivery->Totals();
      now.indications = zx::metrics::ServerReadings::Indications{
          totals.delivered, totals.failed, totals.dropped,
          totals.retries,   totals.queued, delivery->ActiveSubscriptions()};
    }
    return now;
  });
  zx::metrics::PlatformCollector platform_metrics(backend, own_reads.context());
  zx::metrics::MetricsAccess metrics_access;
  metrics_access.users = users;
  metrics_access.rights_file = o.rights;
  metrics_access.open = o.open_metrics;
  metrics_access.realm = http.realm;
  const zx::metrics::MetricsEndpoint metrics(std::move(metrics_access),
                                             {&server_metrics, &platform_metrics});
  http.metrics = [&metrics](const zx::cimxml::SideRequest& request) {
    zx::metrics::MetricsAnswer answer = metrics.Serve(request.authorization);
    zx::cimxml::SideAnswer side;
    side.status = answer.status;
    side.content_type = std::move(answer.content_type);
    side.body = std::move(answer.body);
    side.headers = std::move(answer.headers);
    side.user = std::move(answer.user);
    return side;
  };
  http.observe = [&server_metrics](const zx::cimxml::RequestRecord& record) {
    server_metrics.CountRequest(record.path, record.http_status);
    if (record.status) {
      server_metrics.CountOperation(record.operation, *record.status, record.seconds);
    }
  };

  if (!o.socket.empty()) {
    std::filesystem::create_directories(o.socket.parent_path(), ec);
    http.unix_socket = o.socket.string();
    http.unix_socket_mode = 0660;
    http.local_principal = &ServicePrincipal;
  }
  http.tls_certificate = o.tls_cert;
  http.tls_private_key = o.tls_key;
  http.allow_anonymous = o.allow_anonymous;
  http.max_connections = o.max_connections;
  http.listen_backlog = o.listen_backlog;
  http.io_threads = o.io_threads;
  http.max_connections_per_client = o.max_per_client;
  http.max_body = o.max_body;
  http.request_deadline = std::chrono::seconds(o.read_timeout);
  http.handshake_deadline = std::chrono::seconds(o.handshake_timeout);
  auto log_mutex = std::make_shared<std::mutex>();
  http.access_log = [log_mutex](const std::string& line) {
    std::lock_guard lock(*log_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  zx::cimxml::HttpServer server(http, dispatcher, users);
  running = &server;
  if (!server.Bind(&error)) {
    std::fprintf(stderr, "zxcimd: %s\n", error.c_str());
    return 1;
  }

  // SIGTERM and SIGINT are taken by one thread with sigwait, so that the
  // stop runs as ordinary code and not inside a signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  std::thread stopper([&server, stop_signals] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    if (signal_number == 0) return;
    std::fprintf(stderr, "zxcimd: stopping on signal %d\n", signal_number);
    server.Stop();
  });

  // The indication subscriptions of root\interop, delivered while serving;
  // started before the server says it listens, so that whatever changes
  // after that message is delivered.
  zx::cimxml::IndicationDelivery delivery(*manager, o.delivery);
  delivery.Start();
  delivering = &delivery;
  std::fprintf(stderr, "zxcimd: listening on %s://%s:%d/cimom\n", tls ? "https" : "http",
               http.host.find(':') != std::string::npos ? ("[" + http.host + "]").c_str()
                                                        : http.host.c_str(),
               server.port());
  if (!o.socket.empty()) {
    std::fprintf(stderr, "zxcimd: serving the root's clients on %s\n", o.socket.c_str());
  }
  // Memory the answers of a burst left in malloc's arenas goes back to the
  // system after two seconds without requests.
  const zx::cimd::IdleMemoryRelease idle_release([&server] { return server.requests(); },
                                                 &zx::cimd::ReleaseFreedMemory,
                                                 std::chrono::seconds(2));
  const bool served = server.Serve();
  delivering = nullptr;
  delivery.Stop();
  // Serve also returns when listening fails; the stopper must not wait for
  // a signal that will never come.
  // The stopper waits in sigwait for SIGINT or SIGTERM: this signal is its
  // wake-up call, not a way to end the thread.
  pthread_kill(stopper.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  stopper.join();
  manager->Shutdown();
  CoUninitialize();
  std::fprintf(stderr, "zxcimd: stopped after %llu requests\n",
               static_cast<unsigned long long>(server.requests()));
  return served ? 0 : 1;
}

int Run(int argc, char** argv) {
  CLI::App app{"zxcimd: CIM-XML server of the object manager"};
  std::optional<std::string> root;
  ServeOptions o;
  std::optional<std::string> users;
  std::optional<std::string> rights;
  std::optional<std::string> socket;
  bool no_socket = false;
  app.add_option("--root", root,
                 "Platform state root (default: $ZXWMI_ROOT, else ~/.local/state/zxwmi)");
  app.add_option("--listen", o.listen,
                 "ADDR[:PORT] to listen on (default 127.0.0.1:5988, or :5989 with TLS)");
  app.add_option("--tls-cert", o.tls_cert, "Certificate file (PEM): serve HTTPS");
  app.add_option("--tls-key", o.tls_key, "Private key file (PEM) of the certificate");
  CLI::Option* socket_option = app.add_option(
      "--socket", socket, "The root's local socket (default: <root>/run/zxcimd.sock)");
  app.add_flag("--no-socket", no_socket, "Serve TCP only, not the root's local socket")
      ->excludes(socket_option);
  app.add_option("--users", users, "Users file (default: <root>/etc/zxcimd-users)");
  app.add_option("--rights", rights, "Namespace rights file (default: <root>/etc/rights)");
  app.add_flag("--allow-anonymous", o.allow_anonymous,
               "Serve requests without credentials, read-only at the identify level");
  app.add_flag("--allow-insecure", o.allow_insecure,
               "Allow plain HTTP on an address that is not a loopback address");
  app.add_flag("--open-metrics", o.open_metrics,
               "Serve /metrics without credentials (default: users holding the metrics right)");
  app.add_option("--max-connections", o.max_connections, "Connections served at once (default 64)")
      ->check(CLI::Range(1, 4096));
  app.add_option("--max-per-client", o.max_per_client,
                 "Connections one client address may hold open (default 32)")
      ->check(CLI::Range(1, 4096));
  app.add_option("--listen-backlog", o.listen_backlog,
                 "Connections waiting to be accepted that the kernel queues (default 511; "
                 "capped by net.core.somaxconn)")
      ->check(CLI::Range(1, 65535));
  app.add_option("--io-threads", o.io_threads,
                 "Threads serving the connections' input and output (default: one per two "
                 "cores, 2 to 8)")
      ->check(CLI::Range(1, 256));
  app.add_option("--max-body", o.max_body,
                 "Largest request body in bytes, whatever its framing (default 1048576)")
      ->check(CLI::Range(std::size_t{1024}, std::size_t{1} << 30));
  app.add_option("--read-timeout", o.read_timeout,
                 "Seconds a client may take to send one request, from its first byte to the end "
                 "of its body (default 10)")
      ->check(CLI::Range(1, 3600));
  app.add_option("--handshake-timeout", o.handshake_timeout,
                 "Seconds a TLS handshake may take (default 10)")
      ->check(CLI::Range(1, 3600));
  app.add_flag("--allow-local-destinations", o.delivery.allow_local,
               "Let indication subscriptions deliver to loopback and link-local addresses");
  app.add_option("--delivery-retry-attempts", o.delivery.retry_attempts,
                 "Retries of a failed indication export (default 3)")
      ->check(CLI::Range(0, 100));
  double retry_seconds = 20;
  app.add_option("--delivery-retry-interval", retry_seconds,
                 "Seconds between the attempts of an indication export (default 20)")
      ->check(CLI::Range(0.01, 3600.0));
  double delivery_timeout = 10;
  app.add_option("--delivery-timeout", delivery_timeout,
                 "Seconds a listener may take to take an indication (default 10)")
      ->check(CLI::Range(0.1, 86400.0));
  app.add_option("--delivery-queue", o.delivery.queue_limit,
                 "Indications waiting per listener before the oldest is dropped (default 1000)")
      ->check(CLI::Range(1, 1000000));
  app.add_option("--destination-ca", o.delivery.ca_file,
                 "Certificates (PEM) that https listeners are verified with (default: the "
                 "system's)");
  app.add_option("--answer-cache", o.cache_entries,
                 "Enumeration answers kept for reuse while their instances are unchanged "
                 "(default 32; 0 turns the reuse off)")
      ->check(CLI::Range(0, 4096));
  std::string passwd_user;
  CLI::App* passwd = app.add_subcommand("passwd", "Set USER's password (read from standard input)");
  passwd->add_option("USER", passwd_user, "User name")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  o.delivery.retry_interval =
      std::chrono::milliseconds(static_cast<long long>(retry_seconds * 1000.0));
  o.delivery.io_timeout =
      std::chrono::milliseconds(static_cast<long long>(delivery_timeout * 1000.0));
  if (root) zx::platform::SetStateRoot(*root);
  o.users = users ? std::filesystem::path(*users) : DefaultUsersFile();
  o.rights = rights ? std::filesystem::path(*rights) : zx::rights::DefaultRightsFile();
  if (!no_socket) {
    o.socket = socket ? std::filesystem::path(*socket)
                      : zx::cimxml::ServiceSocketPath(zx::platform::StateRoot());
  }
  if (passwd->parsed()) return Passwd(o.users, passwd_user);

  // Before any thread starts, so that every thread inherits the mask and
  // only the stopper receives the stop signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return Serve(o);
}

// Bounds the number of malloc arenas. By default every request thread that
// allocates while the others hold their arenas gets one of its own (up to
// eight per core), and an arena keeps what was freed in it: answers of a few
// megabytes made on one worker thread and freed on another left the server
// at several times the memory that a few shared arenas need, while sharing
// them costs little throughput. One arena per core, at least two and at
// most eight; MALLOC_ARENA_MAX in the environment, when set, decides instead.
void BoundMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  const unsigned cores = std::thread::hardware_concurrency();
  const int arenas = static_cast<int>(std::clamp(cores, 2u, 8u));
  // A malloc that does not know the option (a sanitizer's) keeps its own.
  mallopt(M_ARENA_MAX, arenas);
}

}  // namespace

int main(int argc, char** argv) {
  BoundMallocArenas();
  try {
    return zx::tools::FinishStreams("zxcimd", Run(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zxcimd: %s\n", e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "zxcimd: unexpected failure\n");
    return 1;
  }
}
