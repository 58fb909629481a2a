/*
 * Turns the command line into a CliCommand and runs it. parse_command_line declares every
 * subcommand with CLI11 over one shared Parsed record and lets CLI11 print help, version and usage
 * errors. The port, samples and target options are converted from text only after parsing.
 * failure_context and dispatch each visit the variant: the first picks the heading a failure is
 * printed under, and the second calls the command's function. run_cli calls them in that order,
 * then flushes standard output and prints any failure on standard error.
 */
#include "cli/cli.hpp"

#include <charconv>
#include <iostream>
#include <limits>
#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/bench_command.hpp"
#include "cli/doctor_command.hpp"
#include "cli/logging.hpp"
#include "cli/new_command.hpp"
#include "cli/parity_command.hpp"
#include "cli/serve_command.hpp"

namespace tolvek {
namespace {

constexpr const char* kDescription =
    "tolvek: the command-line tool of a full-stack TypeScript framework for React";

// Shows every command under its display name only, so the `parity` alias stays out of help.
class Formatter final : public CLI::Formatter {
 public:
  // get_display_name(false) gives the bare name without aliases; column_width_ keeps the base
  // formatter's layout.
  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_display_name(false), sub->get_description(),
                             column_width_);
    return out.str();
  }
};

// Parses an unsigned decimal integer strictly: digits only, no sign, no base prefix.
template <typename T>
std::optional<T> parse_decimal(const std::string& text) {
  // An empty string is rejected here. from_chars then rejects the rest: "65536" for uint16_t is
  // out of range, and "80x" stops before the end, so both give nullopt.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <typename T>
CLI::Validator decimal_validator(const char* what) {
  // An empty string accepts the value; otherwise the text becomes the error, for example "70000 is
  // not a valid port (expected a whole number from 0 to 65535)".
  return CLI::Validator(
      [what](std::string& value) -> std::string {
        if (parse_decimal<T>(value)) return {};
        return fmt::format("{} is not a valid {} (expected a whole number from 0 to {})", value,
                           what, std::numeric_limits<T>::max());
      },
      "", "");
}

// Every subcommand binds into this one record. At most one subcommand is parsed, so shared fields
// such as root never collide. Port and samples stay as text so the validators see exactly what was
// typed.
struct Parsed {
  ServerArgs server;
  TraceArgs trace;
  BenchArgs bench;
  std::string root = ".";
  std::string port = "3000";
  std::string target = "node";
  std::string samples = "3";
  std::string help_topic;
  std::string folder;
  bool no_install = false;
};

CLI::Option* add_root(CLI::App* sub, Parsed& p) {
  return sub->add_option("--root", p.root, "Project directory (holds app, public and .tolvek)")
      ->type_name("<ROOT>")
      ->capture_default_str();
}

void add_server_options(CLI::App* sub, Parsed& p) {
  add_root(sub, p);
  sub->add_option("--host", p.server.host, "Host name or address to listen on")
      ->type_name("<HOST>")
      ->capture_default_str();
  // Validated as uint16_t, so only 0 to 65535 passes.
  sub->add_option("--port", p.port, "TCP port to listen on")
      ->type_name("<PORT>")
      ->capture_default_str()
      ->check(decimal_validator<std::uint16_t>("port"));
}

// Used only for parse errors. When a subcommand was selected, its positionals are appended,
// required ones bare and optional ones in brackets, for example "tolvek trace [OPTIONS] <ROUTE>".
std::string usage_of(const CLI::App& app) {
  const auto subs = app.get_subcommands();
  if (subs.empty()) return "tolvek <COMMAND>";
  const CLI::App* sub = subs.front();
  std::string usage = "tolvek " + sub->get_display_name(false) + " [OPTIONS]";
  for (const CLI::Option* opt : sub->get_options()) {
    if (opt->get_positional()) {
      usage += opt->get_required() ? " " + opt->get_type_name() : " [" + opt->get_type_name() + "]";
    }
  }
  return usage;
}

}  // namespace

std::string_view display_name(BuildTarget target) {
  switch (target) {
    case BuildTarget::Node: return "Node";
    case BuildTarget::Edge: return "Edge";
    case BuildTarget::Static: return "Static";
  }
  // Reached only for a value outside the three enumerators.
  return "Node";
}

std::expected<CliCommand, int> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{kDescription, "tolvek"};
  app.formatter(std::make_shared<Formatter>());
  // Zero subcommands is allowed so that --version and --help parse alone; a missing command is
  // reported after parsing.
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", fmt::format("tolvek {}", kToolVersion), "Print the version and exit");
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
    (void)failed;
    return fmt::format("error: {}\n", e.what());
  });

  Parsed p;
  auto* dev = app.add_subcommand("dev", "Start the development server with hot reload");
  add_server_options(dev, p);

  auto* build = app.add_subcommand("build", "Build the application for production into .tolvek");
  add_root(build, p);
  // IsMember restricts the text, so the mapping further down falls back to Node only for "node".
  build->add_option("--target", p.target, "Deployment target: node, edge or static")
      ->type_name("<TARGET>")
      ->capture_default_str()
      ->check(CLI::IsMember({"node", "edge", "static"}));

  auto* start = app.add_subcommand("start", "Serve the production build");
  add_server_options(start, p);
  auto* preview = app.add_subcommand("preview", "Serve the production build (same as start)");
  add_server_options(preview, p);

  auto* routes = app.add_subcommand("routes", "List the routes defined by the app directory");
  add_root(routes, p);
  auto* analyze =
      app.add_subcommand("analyze", "Check the application and print the validation report as JSON");
  add_root(analyze, p);
  auto* doctor = app.add_subcommand("doctor", "Report on the project's tool chain and dependencies");
  add_root(doctor, p);
  auto* clean = app.add_subcommand("clean", "Remove the build output directory .tolvek");
  add_root(clean, p);

  auto* trace = app.add_subcommand("trace", "Print what the application graph knows about one route");
  trace->add_option("route", p.trace.route, "URL pattern of the route, as `routes` prints it")
      ->type_name("<ROUTE>")
      ->required();
  add_root(trace, p);

  auto* bench = app.add_subcommand("bench", "Time route discovery, validation and the build");
  add_root(bench, p);
  bench->add_option("--samples", p.samples, "Number of timed runs of each step")
      ->type_name("<SAMPLES>")
      ->capture_default_str()
      ->check(decimal_validator<std::size_t>("number of samples"));
  bench->add_flag("--json", p.bench.json, "Print the results as JSON");

  // A colon is not allowed at construction, so the command is renamed after it.
  auto* parity = app.add_subcommand("test-parity",
                                    "Compare the development and production views of every route")
                     ->name("test:parity")
                     ->alias("parity");
  add_root(parity, p);

  auto* create = app.add_subcommand("new", "Create a typed starter app in a new or empty folder and install it");
  create->add_option("folder", p.folder, "Folder of the new app (created when missing)")
      ->type_name("<FOLDER>")
      ->required();
  create->add_flag("--no-install", p.no_install, "Write the files only; run npm install yourself");

  auto* help = app.add_subcommand("help", "Print help for the tool or for one command");
  help->add_option("command", p.help_topic, "The command to explain")->type_name("[COMMAND]");

  // CallForHelp, CallForAllHelp and CallForVersion derive from CLI11's ParseError, so they must be
  // caught first. Otherwise help would print as an error with status 2. app.exit prints them and
  // returns their status.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return std::unexpected(app.exit(e, std::cout, std::cerr));
  } catch (const CLI::CallForAllHelp& e) {
    return std::unexpected(app.exit(e, std::cout, std::cerr));
  } catch (const CLI::CallForVersion& e) {
    return std::unexpected(app.exit(e, std::cout, std::cerr));
  } catch (const CLI::ParseError& e) {
    std::cerr << "error: " << e.what() << "\n\nUsage: " << usage_of(app)
              << "\n\nFor more information, try '--help'.\n";
    return std::unexpected(2);
  }

  if (help->parsed()) {
    // `help [COMMAND]` prints exactly what `--help` prints there. `app.help()` would hand over
    // to the selected `help` command itself, so the tool's own help is formatted directly.
    if (p.help_topic.empty()) {
      std::cout << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
      return std::unexpected(0);
    }
    // get_subcommands(nullptr) lists every subcommand, and check_name also matches aliases, so
    // `help parity` finds test:parity.
    for (const CLI::App* sub : app.get_subcommands(nullptr)) {
      if (sub->check_name(p.help_topic)) {
        std::cout << sub->help(app.get_name());
        return std::unexpected(0);
      }
    }
    std::cerr << "error: unrecognized command '" << p.help_topic << "'\n\nUsage: tolvek help [COMMAND]\n";
    return std::unexpected(2);
  }

  ProjectArgs project{p.root};
  // p.port is either the default "3000" or text the validator accepted, so the parse succeeds
  // here.
  ServerArgs server{p.root, p.server.host, parse_decimal<std::uint16_t>(p.port).value_or(3000)};
  if (dev->parsed()) return command::Dev{server};
  if (build->parsed()) {
    const BuildTarget target = p.target == "edge"     ? BuildTarget::Edge
                               : p.target == "static" ? BuildTarget::Static
                                                      : BuildTarget::Node;
    // Bench and parity also call build, through a BuildStep, with their own arguments.
    return command::Build{BuildArgs{p.root, target}};
  }
  if (start->parsed()) return command::Start{server};
  if (preview->parsed()) return command::Preview{server};
  if (routes->parsed()) return command::Routes{project};
  if (analyze->parsed()) return command::Analyze{project};
  if (doctor->parsed()) return command::Doctor{project};
  if (clean->parsed()) return command::Clean{project};
  if (trace->parsed()) return command::Trace{TraceArgs{p.trace.route, p.root}};
  if (bench->parsed()) {
    return command::Bench{BenchArgs{p.root, parse_decimal<std::size_t>(p.samples).value_or(3), p.bench.json}};
  }
  if (parity->parsed()) return command::TestParity{project};
  if (create->parsed()) return command::New{NewArgs{p.folder, !p.no_install}};

  std::cerr << app.help();  // no command at all
  return std::unexpected(2);
}

// Each alternative of CliCommand needs a branch here; a new command without one leaves the lambda
// with no return for that type.
std::string_view failure_context(const CliCommand& command) {
  return std::visit(
      [](const auto& c) -> std::string_view {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::Dev>) return "dev server failed";
        if constexpr (std::is_same_v<C, command::Build>) return "build failed";
        if constexpr (std::is_same_v<C, command::Start> || std::is_same_v<C, command::Preview>) {
          return "production server failed";
        }
        if constexpr (std::is_same_v<C, command::Routes>) return "route discovery failed";
        if constexpr (std::is_same_v<C, command::Analyze>) return "analyze failed";
        if constexpr (std::is_same_v<C, command::Doctor>) return "doctor failed";
        if constexpr (std::is_same_v<C, command::Clean>) return "clean failed";
        if constexpr (std::is_same_v<C, command::Trace>) return "trace failed";
        if constexpr (std::is_same_v<C, command::Bench>) return "benchmark failed";
        if constexpr (std::is_same_v<C, command::TestParity>) return "parity test failed";
        if constexpr (std::is_same_v<C, command::New>) return "new failed";
      },
      command);
}

// Start and Preview both run run_start. Bench and TestParity are handed the build function itself
// as their BuildStep.
std::expected<void, CommandError> dispatch(CliCommand command) {
  return std::visit(
      [](auto& c) -> std::expected<void, CommandError> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::Routes>) return print_routes(c.args.root);
        if constexpr (std::is_same_v<C, command::Dev>) return run_dev(std::move(c.args));
        if constexpr (std::is_same_v<C, command::Build>) return build(std::move(c.args));
        if constexpr (std::is_same_v<C, command::Start>) return run_start(std::move(c.args));
        if constexpr (std::is_same_v<C, command::Preview>) return run_start(std::move(c.args));
        if constexpr (std::is_same_v<C, command::Analyze>) return analyze(std::move(c.args));
        if constexpr (std::is_same_v<C, command::Doctor>) return doctor(std::move(c.args));
        if constexpr (std::is_same_v<C, command::Clean>) return clean(std::move(c.args));
        if constexpr (std::is_same_v<C, command::Trace>) return trace(std::move(c.args));
        if constexpr (std::is_same_v<C, command::Bench>) return bench(std::move(c.args), build);
        if constexpr (std::is_same_v<C, command::TestParity>) return test_parity(std::move(c.args), build);
        if constexpr (std::is_same_v<C, command::New>) return create_app(std::move(c.args));
      },
      command);
}

int run_cli(int argc, const char* const* argv) {
  install_logging();
  auto parsed = parse_command_line(argc, argv);
  if (!parsed) return parsed.error();
  // The context is read before the command is moved into dispatch.
  const std::string context(failure_context(*parsed));
  auto result = dispatch(std::move(*parsed));
  // Flushing first makes the command's standard output appear before any failure block on standard
  // error.
  std::cout.flush();
  if (result) return 0;
  // A failing command exits with 1, unlike parse errors (2) and help (0).
  std::cerr << render_failure(CommandError::context(context, std::move(result.error())));
  return 1;
}

}  // namespace tolvek
