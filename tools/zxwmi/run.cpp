// The command line of zxwmi (zxwmi.h): options, the connection, and one
// function per command, each on an IWbemServices.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "backends/platform_backends.h"
#include "cimom/object_manager.h"
#include "cimom/object_query.h"
#include "cimom/providers/builtin_providers.h"
#include "compat/com/bstr.h"
#include "compat/com/variant.h"
#include "compat/win32/security.h"
#include "compat/win32/state_root.h"
#include "compat/win32/text.h"
#include "compat/wmi/names.h"
#include "compat/wmi/object_path_text.h"
#include "server/service_endpoint.h"
#include "tools/zxwmi/describe_plugin.h"
#include "tools/zxwmi/listen_command.h"
#include "tools/zxwmi/network_plugin.h"
#include "tools/zxwmi/output.h"
#include "tools/zxwmi/values.h"
#include "tools/zxwmi/watch_command.h"
#include "tools/zxwmi/zxwmi.h"

extern char** environ;

namespace zx::zxwmi {

namespace {

// A server URL for a message, without the password it may carry
// ("http://user:secret@host" becomes "http://user@host").
std::string WithoutPassword(std::string_view url) {
  const std::size_t start = url.find("://");
  const std::size_t authority = start == std::string_view::npos ? 0 : start + 3;
  const std::size_t at = url.find('@', authority);
  const std::size_t slash = url.find('/', authority);
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) {
    return std::string(url);
  }
  const std::size_t colon = url.find(':', authority);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon)) + std::string(url.substr(at));
}

using com::Bstr;
using com::ComPtr;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr LONG kStreaming = WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY;
constexpr ULONG kBatch = 64;

std::wstring Wide(std::string_view utf8) { return zx::text::FromUtf8(utf8); }
std::string Narrow(std::wstring_view wide) { return zx::text::ToUtf8(wide); }

// A command line that makes no sense (exit 2).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CommandLine {
  std::optional<std::string> root;
  std::optional<std::string> url;
  bool embedded = false;
  std::string name_space = "root\\QRT";
  std::string format = "text";
  std::vector<std::string> props;
  std::string impersonation = "impersonate";
  std::string command;
  std::string target;  // class, object path or query
  std::string method;
  std::vector<std::string> assignments;
  std::string assoc_class;
  std::string result_class;
  std::string role;
  std::string result_role;
  std::vector<std::string> describe_args;
  std::optional<std::size_t> watch_count;
  std::optional<double> watch_timeout;
  std::uint64_t watch_lease = 60;
  std::string listen_address;
  std::string tls_cert;
  std::string tls_key;
};

// Prints the one error line and gives the exit status of a failed
// operation.
class Reporter {
 public:
  explicit Reporter(std::ostream& err) : err_(err) {}
  int Fail(HRESULT hr, const std::string& what, const std::string& detail = {}) {
    err_ << "zxwmi: " << DescribeHresult(hr) << " " << what;
    if (!detail.empty()) err_ << ": " << detail;
    err_ << "\n";
    return kFailed;
  }
  int Message(const std::string& text) {
    err_ << "zxwmi: " << text << "\n";
    return kFailed;
  }

 private:
  std::ostream& err_;
};

std::vector<std::pair<std::wstring, std::wstring>> Assignments(
    const std::vector<std::string>& words) {
  std::vector<std::pair<std::wstring, std::wstring>> out;
  for (const std::string& word : words) {
    const std::size_t equals = word.find('=');
    if (equals == std::string::npos || equals == 0) {
      throw UsageError("expected NAME=VALUE, got \"" + word + "\"");
    }
    out.emplace_back(Wide(word.substr(0, equals)), Wide(word.substr(equals + 1)));
  }
  return out;
}

// --props names, blanks around them dropped ("Name, Size").
std::vector<std::wstring> WideList(const std::vector<std::string>& words) {
  std::vector<std::wstring> out;
  for (const std::string& word : words) {
    const auto first = word.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    const auto last = word.find_last_not_of(" \t");
    out.push_back(Wide(word.substr(first, last - first + 1)));
  }
  return out;
}

// Reads an enumerator to its end.
HRESULT ReadAll(IEnumWbemClassObject* enumerator, Objects* out) {
  for (;;) {
    IWbemClassObject* batch[kBatch] = {};
    ULONG returned = 0;
    const HRESULT hr = enumerator->Next(WBEM_INFINITE, kBatch, batch, &returned);
    for (ULONG i = 0; i < returned; ++i) out->push_back(com::AdoptRef(batch[i]));
    if (hr == WBEM_S_FALSE) return WBEM_S_NO_ERROR;
    if (FAILED(hr)) return hr;
    if (hr != WBEM_S_NO_ERROR && hr != WBEM_S_TIMEDOUT) return WBEM_E_FAILED;
  }
}

// --- the embedded object manager -------------------------------------------

class LocalConnection final : public Connection {
 public:
  explicit LocalConnection(std::unique_ptr<cimom::ObjectManager> manager)
      : manager_(std::move(manager)) {}
  ~LocalConnection() override { manager_->Shutdown(); }
  HRESULT Open(const std::wstring& name_space, IWbemServices** out) override {
    return manager_->ConnectServer(name_space, out);
  }

 private:
  std::unique_ptr<cimom::ObjectManager> manager_;
};

std::filesystem::path ProgramFolder() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

// A root that does not exist (or is an empty folder) is made by the
// simulator's own `init`, so that it holds exactly what zxsim seeds. The
// simulator's progress lines go to the standard error stream.
bool SeedRoot(const std::filesystem::path& root, const Settings& settings, std::string* error) {
  const std::filesystem::path zxsim =
      settings.zxsim.empty() ? ProgramFolder() / "zxsim" : settings.zxsim;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(zxsim, ec)) {
    *error = "the simulator " + zxsim.string() + " that seeds it is missing";
    return false;
  }
  const std::string program = zxsim.string();
  const std::string root_text = root.string();
  std::vector<std::string> words = {program, "--root", root_text, "init"};
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    *error = "cannot start " + program + ": " + std::generic_category().message(spawned);
    return false;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      *error = "lost the simulator's exit status";
      return false;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "zxsim init failed";
    return false;
  }
  return true;
}

int OpenLocal(const Settings& settings, Reporter& report, std::unique_ptr<Connection>* out) {
  const std::filesystem::path root = zx::platform::StateRoot();
  std::error_code ec;
  const bool exists = std::filesystem::exists(root, ec);
  if (exists && !std::filesystem::is_directory(root, ec)) {
    return report.Message("the state root " + root.string() + " is not a folder");
  }
  if (!exists || std::filesystem::is_empty(root, ec)) {
    std::string why;
    if (!SeedRoot(root, settings, &why)) {
      return report.Message("cannot create the state root " + root.string() + ": " + why);
    }
  }
  // The root's platform (simulated, or the server's controller) answers the
  // module's device requests.
  zx::backends::RegisterHealthDevice();
  cimom::ObjectManager::Options options;
  options.mof_folders = settings.mof_folders;
  options.extra_mof_folders = settings.extra_mof_folders;
  options.builtin_providers = cimom::BuiltinProviders();
  std::unique_ptr<cimom::ObjectManager> manager;
  std::wstring why;
  if (const HRESULT hr = cimom::ObjectManager::Start(std::move(options), &manager, &why);
      FAILED(hr)) {
    return report.Fail(hr, "starting the object manager", Narrow(why));
  }
  *out = std::make_unique<LocalConnection>(std::move(manager));
  return kOk;
}

// --- the commands ----------------------------------------------------------

// What a command prints. It is held back while the command may still fail,
// so that a failed command prints nothing; once nothing can fail any more
// it goes out as it is made, in the printers' pieces, instead of piling up
// whole in memory first.
class CommandOutput {
 public:
  explicit CommandOutput(std::ostream& out) : out_(out) {}
  std::ostream& Stream() { return released_ ? out_ : held_; }
  // Writes what is held and sends whatever follows straight to the output.
  void Release() {
    if (released_) return;
    released_ = true;
    out_ << held_.view();
    held_.str({});
  }

 private:
  std::ostream& out_;
  std::ostringstream held_;
  bool released_ = false;
};

struct Context {
  IWbemServices* services;
  Format format;
  std::vector<std::wstring> props;
  Reporter& report;
  CommandOutput& output;
};

int RunEnumerator(Context& c, const std::function<HRESULT(IEnumWbemClassObject**)>& start,
                  const std::string& what) {
  ComPtr<IEnumWbemClassObject> enumerator;
  HRESULT hr = start(&enumerator);
  Objects objects;
  if (SUCCEEDED(hr)) hr = ReadAll(enumerator.Get(), &objects);
  if (FAILED(hr)) return c.report.Fail(hr, what);
  // Every object is read; printed with all its properties in text or JSON,
  // none can be missing, so the list is certain to print whole. A table
  // (its columns come from the first object) and --props can still fail.
  if (c.props.empty() && c.format != Format::kTable) c.output.Release();
  PrintObjects(objects, c.format, c.props, c.output.Stream());
  return kOk;
}

int Enum(Context& c, const std::string& class_name) {
  Bstr name(Wide(class_name));
  return RunEnumerator(
      c,
      [&](IEnumWbemClassObject** e) {
        return c.services->CreateInstanceEnum(name.Get(), kStreaming, nullptr, e);
      },
      "enumerating " + class_name);
}

int Query(Context& c, const std::string& text, const std::string& what) {
  Bstr language(L"WQL");
  Bstr query(Wide(text));
  return RunEnumerator(
      c,
      [&](IEnumWbemClassObject** e) {
        return c.services->ExecQuery(language.Get(), query.Get(), kStreaming, nullptr, e);
      },
      what);
}

int Get(Context& c, const std::string& path) {
  Bstr text(Wide(path));
  ComPtr<IWbemClassObject> object;
  if (const HRESULT hr = c.services->GetObject(text.Get(), 0, nullptr, &object, nullptr);
      FAILED(hr)) {
    return c.report.Fail(hr, "getting " + path);
  }
  PrintObject(object.Get(), c.format, c.props, c.output.Stream());
  return kOk;
}

// Converts and puts each NAME=VALUE on `object` by the type it declares.
int Assign(Context& c, IWbemClassObject* object,
           const std::vector<std::pair<std::wstring, std::wstring>>& assignments,
           const std::string& owner) {
  for (const auto& [name, text] : assignments) {
    const std::string what = "setting " + Narrow(name) + " of " + owner;
    CIMTYPE type = CIM_EMPTY;
    if (const HRESULT hr = object->Get(name.c_str(), 0, nullptr, &type, nullptr); FAILED(hr)) {
      return c.report.Fail(hr, what);
    }
    com::Variant value;
    std::wstring why;
    if (const HRESULT hr = ParseValue(text, type, &value, &why); FAILED(hr)) {
      return c.report.Fail(hr, what,
                           "\"" + Narrow(text) + "\" (" + Narrow(wmi::CimTypeName(type)) +
                               (wmi::IsArrayType(type) ? "[]" : "") + "): " + Narrow(why));
    }
    if (const HRESULT hr = object->Put(name.c_str(), 0, &value, 0); FAILED(hr)) {
      return c.report.Fail(hr, what);
    }
  }
  return kOk;
}

int Put(Context& c, const std::string& path,
        const std::vector<std::pair<std::wstring, std::wstring>>& assignments) {
  Bstr text(Wide(path));
  ComPtr<IWbemClassObject> object;
  if (const HRESULT hr = c.services->GetObject(text.Get(), 0, nullptr, &object, nullptr);
      FAILED(hr)) {
    return c.report.Fail(hr, "getting " + path);
  }
  if (const int status = Assign(c, object.Get(), assignments, path); status != kOk) return status;
  if (const HRESULT hr =
          c.services->PutInstance(object.Get(), WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr);
      FAILED(hr)) {
    return c.report.Fail(hr, "putting " + path);
  }
  return kOk;
}

int Call(Context& c, const std::string& path, const std::string& method,
         const std::vector<std::pair<std::wstring, std::wstring>>& assignments) {
  const std::string what = "calling " + method + " of " + path;
  ComPtr<IWbemClassObject> in;
  if (!assignments.empty()) {
    // The parameters' types come from the method's in-signature.
    wmi::ObjectPath parsed;
    if (FAILED(wmi::ParseObjectPath(Wide(path), &parsed)) || parsed.class_name.empty()) {
      return c.report.Fail(WBEM_E_INVALID_OBJECT_PATH, what);
    }
    Bstr class_name(parsed.class_name);
    ComPtr<IWbemClassObject> class_object;
    if (const HRESULT hr =
            c.services->GetObject(class_name.Get(), 0, nullptr, &class_object, nullptr);
        FAILED(hr)) {
      return c.report.Fail(hr, what);
    }
    ComPtr<IWbemClassObject> signature;
    const HRESULT found = class_object->GetMethod(Wide(method).c_str(), 0, &signature, nullptr);
    if (FAILED(found)) return c.report.Fail(WBEM_E_INVALID_METHOD, what);
    if (!signature) {
      return c.report.Fail(WBEM_E_INVALID_METHOD_PARAMETERS, what, method + " takes no parameters");
    }
    if (const HRESULT hr = signature->SpawnInstance(0, &in); FAILED(hr)) {
      return c.report.Fail(hr, what);
    }
    if (const int status = Assign(c, in.Get(), assignments, method); status != kOk) {
      return status;
    }
  }
  Bstr path_text(Wide(path));
  Bstr method_text(Wide(method));
  ComPtr<IWbemClassObject> out;
  if (const HRESULT hr = c.services->ExecMethod(path_text.Get(), method_text.Get(), 0, nullptr,
                                                in.Get(), &out, nullptr);
      FAILED(hr)) {
    return c.report.Fail(hr, what);
  }
  PrintOutParameters(out.Get(), c.format, c.props, c.output.Stream());
  return kOk;
}

int Classes(Context& c, const std::string& name_space) {
  ComPtr<IEnumWbemClassObject> enumerator;
  HRESULT hr = c.services->CreateClassEnum(nullptr, kStreaming, nullptr, &enumerator);
  Objects classes;
  if (SUCCEEDED(hr)) hr = ReadAll(enumerator.Get(), &classes);
  if (FAILED(hr)) return c.report.Fail(hr, "listing the classes of " + name_space);
  std::vector<std::wstring> names;
  for (const auto& object : classes) {
    com::Variant name;
    if (SUCCEEDED(object->Get(L"__CLASS", 0, &name, nullptr, nullptr)) && name.vt == VT_BSTR) {
      names.emplace_back(name.bstrVal, SysStringLen(name.bstrVal));
    }
  }
  // The namespace's own classes first, the system classes after them.
  std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
    const bool a_system = wmi::IsSystemName(a);
    const bool b_system = wmi::IsSystemName(b);
    if (a_system != b_system) return b_system;
    return zx::text::CompareIgnoreCase(a, b) < 0;
  });
  PrintClassNames(names, c.format, c.output.Stream());
  return kOk;
}

int Associations(Context& c, const CommandLine& line, bool references) {
  cimom::AssociationQuery query;
  query.references = references;
  query.object_path = Wide(line.target);
  query.assoc_class = Wide(line.assoc_class);
  query.result_class = Wide(line.result_class);
  query.role = Wide(line.role);
  query.result_role = Wide(line.result_role);
  for (const std::wstring* name :
       {&query.assoc_class, &query.result_class, &query.role, &query.result_role}) {
    if (!name->empty() && !wmi::IsIdentifier(*name)) {
      throw UsageError("\"" + Narrow(*name) + "\" is not a class or property name");
    }
  }
  return Query(
      c, Narrow(cimom::FormatAssociationQuery(query)),
      std::string(references ? "finding the references of " : "finding the associators of ") +
          line.target);
}

platform::ImpersonationLevel LevelOf(const std::string& name) {
  if (name == "anonymous") return platform::ImpersonationLevel::kAnonymous;
  if (name == "identify") return platform::ImpersonationLevel::kIdentify;
  if (name == "delegate") return platform::ImpersonationLevel::kDelegate;
  return platform::ImpersonationLevel::kImpersonate;
}

Format FormatOf(const std::string& name) {
  if (name == "json") return Format::kJson;
  if (name == "table") return Format::kTable;
  return Format::kText;
}

// --- parsing ---------------------------------------------------------------

void DefineGlobal(CLI::App& app, CommandLine& line) {
  app.require_subcommand(1);
  app.fallthrough();
  app.add_option("--root", line.root,
                 "Platform state root (default: $ZXWMI_ROOT, else ~/.local/state/zxwmi)");
  CLI::Option* url =
      app.add_option("--url", line.url, "A CIM-XML server instead of the root's object manager");
  app.add_flag("--embedded", line.embedded,
               "Run the object manager in this process even when the root's service answers")
      ->excludes(url);
  app.add_option("-n,--namespace", line.name_space, "Namespace (default root\\QRT)");
  app.add_option("-o,--format", line.format, "Output format")
      ->check(CLI::IsMember({"text", "json", "table"}));
  app.add_option("--props", line.props, "Properties to print, separated by commas")->delimiter(',');
  app.add_option("--impersonation", line.impersonation,
                 "Impersonation level the requests carry (default impersonate)")
      ->check(CLI::IsMember({"anonymous", "identify", "impersonate", "delegate"}));
}

// One command: its name, its line in --help (in this order) and its options.
struct CommandDefinition {
  const char* name;
  const char* help;
  void (*options)(CLI::App& sub, CommandLine& line);
};

constexpr CommandDefinition kCommands[] = {
    {"enum", "Every instance of CLASS",
     [](CLI::App& sub, CommandLine& line) { sub.add_option("CLASS", line.target)->required(); }},
    {"get", "One instance",
     [](CLI::App& sub, CommandLine& line) {
       sub.add_option("OBJECT-PATH", line.target)->required();
     }},
    {"put", "Fetch the instance, change those properties, PutInstance it",
     [](CLI::App& sub, CommandLine& line) {
       sub.add_option("OBJECT-PATH", line.target)->required();
       sub.add_option("NAME=VALUE", line.assignments)->required();
     }},
    {"call", "Run a method, print its out-parameters",
     [](CLI::App& sub, CommandLine& line) {
       sub.add_option("OBJECT-PATH", line.target)->required();
       sub.add_option("METHOD", line.method)->required();
       sub.add_option("NAME=VALUE", line.assignments);
     }},
    {"query", "A WQL query",
     [](CLI::App& sub, CommandLine& line) { sub.add_option("WQL", line.target)->required(); }},
    {"classes", "The classes of the namespace", [](CLI::App&, CommandLine&) {}},
    {"assoc", "The objects associated with an object",
     [](CLI::App& sub, CommandLine& line) {
       sub.add_option("OBJECT-PATH", line.target)->required();
       sub.add_option("--assoc-class", line.assoc_class, "Only through this association class");
       sub.add_option("--result-class", line.result_class, "Only results of this class");
       sub.add_option("--role", line.role, "The object's role in the association");
       sub.add_option("--result-role", line.result_role, "The result's role in the association");
     }},
    {"refs", "The association instances that refer to an object",
     [](CLI::App& sub, CommandLine& line) {
       sub.add_option("OBJECT-PATH", line.target)->required();
       sub.add_option("--result-class", line.result_class, "Only associations of this class");
       sub.add_option("--role", line.role, "The object's role in the association");
     }},
    {"watch", "Print the events of an event query as they arrive",
     [](CLI::App& sub, CommandLine& line) {
       sub.add_option("WQL", line.target,
                      "An event query (SELECT * FROM __InstanceCreationEvent ...)")
           ->required();
       sub.add_option("--count", line.watch_count, "End after this many events");
       sub.add_option("--timeout", line.watch_timeout, "End after this many seconds")
           ->check(CLI::PositiveNumber);
       sub.add_option("--lease", line.watch_lease,
                      "Through the service: seconds its subscription outlives a watch that was "
                      "killed (renewed every third of it)")
           ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{24} * 3600));
     }},
    {"listen", "A CIM-XML indication listener: print what arrives",
     [](CLI::App& sub, CommandLine& line) {
       sub.add_option("--listen", line.listen_address, "ADDR:PORT to listen on (port 0: any)")
           ->required();
       sub.add_option("--count", line.watch_count, "End after this many indications");
       sub.add_option("--timeout", line.watch_timeout, "End after this many seconds")
           ->check(CLI::PositiveNumber);
       sub.add_option("--tls-cert", line.tls_cert, "Certificate file (PEM): listen with HTTPS");
       sub.add_option("--tls-key", line.tls_key, "Private key file (PEM) of the certificate");
     }},
    {"describe", "The description of an event: CLASS CODE [HEX]",
     [](CLI::App& sub, CommandLine& line) {
       sub.add_option("WORDS", line.describe_args, "CLASS CODE [HEX], or - for a batch");
     }},
};

bool IsCommand(std::string_view word) {
  return std::any_of(std::begin(kCommands), std::end(kCommands),
                     [word](const CommandDefinition& c) { return word == c.name; });
}

// The command a line can be parsed with alone: exactly one word names a
// command and no word could ask for help. No word reaches the other
// commands then, so leaving them out of the definition changes no result
// and no message; any other line gets the whole definition.
std::optional<std::string_view> SoleCommand(const std::vector<std::string>& args) {
  std::optional<std::string_view> sole;
  for (const std::string& word : args) {
    if (!word.empty() && word[0] == '-' && word.find('h') != std::string::npos) return std::nullopt;
    if (!IsCommand(word)) continue;
    if (sole) return std::nullopt;
    sole = word;
  }
  return sole;
}

// The options of zxwmi and of its commands: of `only` alone when given.
void Define(CLI::App& app, CommandLine& line, std::optional<std::string_view> only) {
  DefineGlobal(app, line);
  for (const CommandDefinition& command : kCommands) {
    if (only && *only != command.name) continue;
    CLI::App* sub = app.add_subcommand(command.name, command.help);
    sub->callback([&line, name = command.name] { line.command = name; });
    command.options(*sub, line);
  }
}

// The first word that is neither a global option nor its value: what was
// meant as the command.
std::optional<std::string> CommandWord(const std::vector<std::string>& args) {
  static const std::vector<std::string> kWithValue = {
      "--root", "--url", "-n", "--namespace", "-o", "--format", "--props", "--impersonation"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (std::find(kWithValue.begin(), kWithValue.end(), word) != kWithValue.end()) {
      ++i;
      continue;
    }
    if (!word.empty() && word[0] == '-') continue;
    return word;
  }
  return std::nullopt;
}

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err, const Settings& settings) {
  CLI::App app{"zxwmi: the management instrumentation of this server, from the command line"};
  app.name("zxwmi");
  CommandLine line;
  Define(app, line, SoleCommand(args));
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    const auto word = CommandWord(args);
    if (e.get_exit_code() != 0 && word && !IsCommand(*word)) {
      err << "zxwmi: unknown command \"" << *word << "\"\nRun with --help for more information.\n";
      return kUsage;
    }
    const int status = app.exit(e, out, err);
    return status == 0 ? kOk : kUsage;
  }
  Reporter report(err);
  try {
    if (line.command == "describe") {
      std::string why;
      const DescribeFunctions* describe = LoadDescribe(&why);
      if (describe == nullptr) return report.Message("cannot describe: " + why);
      return describe->run_describe(line.describe_args, line.format == "json", in, out, err);
    }
    if (line.command == "listen") {
      const ListenOptions listen{line.listen_address, FormatOf(line.format), line.watch_count,
                                 line.watch_timeout,  line.tls_cert,         line.tls_key};
      std::string why;
      const NetworkFunctions* network = LoadNetwork(&why);
      if (network == nullptr) return report.Message("cannot listen: " + why);
      return network->run_listen(listen, out, err);
    }
    const auto assignments = Assignments(line.assignments);
    // Requests carry the identity of the user running zxwmi.
    const platform::ScopedCallContext scope(
        platform::CallContext{platform::ProcessUser(), true, LevelOf(line.impersonation)});
    std::unique_ptr<Connection> connection;
    bool through_service = false;
    if (line.url) {
      // CIM-XML carries no impersonation level: a level asked for would be
      // ignored, so it is refused instead.
      if (app.get_option("--impersonation")->count() > 0) {
        throw UsageError(
            "--impersonation is not carried over --url (a CIM-XML server acts at the level its "
            "authentication gives): leave it out");
      }
      if (!settings.remote)
        throw UsageError("--url needs the CIM-XML client, which this build lacks");
      std::string why;
      if (!settings.remote(*line.url, &connection, &why)) {
        return report.Message("cannot connect to " + WithoutPassword(*line.url) + ": " + why);
      }
    } else {
      if (line.root) zx::platform::SetStateRoot(*line.root);
      const std::filesystem::path socket = cimxml::ServiceSocketPath(zx::platform::StateRoot());
      const bool service = settings.service && cimxml::ServiceAnswers(socket);
      through_service = service && !line.embedded;
      if (through_service) {
        std::string why;
        if (!settings.service(socket, line.impersonation, &connection, &why)) {
          return report.Message("cannot connect to the service on " + socket.string() + ": " + why);
        }
      } else {
        if (service) {
          err << "zxwmi: a service answers on " << socket.string()
              << "; --embedded runs the object manager in this process, with caches of its "
                 "own\n";
        }
        if (const int status = OpenLocal(settings, report, &connection); status != kOk) {
          return status;
        }
      }
    }
    ComPtr<IWbemServices> services;
    if (const HRESULT hr = connection->Open(Wide(line.name_space), &services); FAILED(hr)) {
      return report.Fail(hr, "connecting to " + line.name_space);
    }
    const bool takes_path = line.command == "get" || line.command == "put" ||
                            line.command == "call" || line.command == "assoc" ||
                            line.command == "refs";
    if (takes_path && line.target.empty()) {
      return report.Fail(WBEM_E_INVALID_OBJECT_PATH, "reading the object path \"\"");
    }
    if (line.command == "watch") {
      // Events are printed as they come, not held back until the end.
      const WatchOptions watch{line.target,      FormatOf(line.format), WideList(line.props),
                               line.watch_count, line.watch_timeout,    line.watch_lease};
      // CIM-XML carries no event query: through the service the watch is a
      // subscription in root\interop delivered to a listener of its own.
      int status = kFailed;
      if (through_service) {
        std::string why;
        const NetworkFunctions* network = LoadNetwork(&why);
        status = network == nullptr ? report.Message("cannot watch through the service: " + why)
                                    : network->run_served_watch(*connection, Wide(line.name_space),
                                                                watch, out, err);
      } else {
        status = RunWatch(services.Get(), watch, out, err);
      }
      services.Reset();
      connection.reset();
      return status;
    }
    // Printed only when the whole command succeeded.
    CommandOutput output(out);
    Context context{services.Get(), FormatOf(line.format), WideList(line.props), report, output};
    int status = kFailed;
    if (line.command == "enum") {
      status = Enum(context, line.target);
    } else if (line.command == "get") {
      status = Get(context, line.target);
    } else if (line.command == "put") {
      status = Put(context, line.target, assignments);
    } else if (line.command == "call") {
      status = Call(context, line.target, line.method, assignments);
    } else if (line.command == "query") {
      status = Query(context, line.target, "running query " + line.target);
    } else if (line.command == "classes") {
      status = Classes(context, line.name_space);
    } else if (line.command == "assoc" || line.command == "refs") {
      status = Associations(context, line, line.command == "refs");
    }
    services.Reset();
    connection.reset();
    if (status == kOk) output.Release();
    return status;
  } catch (const UsageError& e) {
    err << "zxwmi: " << e.what() << "\nRun with --help for more information.\n";
    return kUsage;
  } catch (const FormatError& e) {
    err << "zxwmi: " << e.what() << " (--props)\n";
    return kUsage;
  }
}

}  // namespace

int RunZxwmi(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err, const Settings& settings) {
  try {
    return Run(args, in, out, err, settings);
  } catch (const std::bad_alloc&) {
    err << "zxwmi: out of memory\n";
  } catch (const std::exception& e) {
    err << "zxwmi: " << e.what() << "\n";
  } catch (...) {
    err << "zxwmi: unexpected failure\n";
  }
  return kFailed;
}

}  // namespace zx::zxwmi
