#pragma once
// The command lines of the testbed's programs on CLI11: wide arguments, "/?"
// taken as --help, a "help [COMMAND]" command, values checked in the words
// their errors use, and one-line errors that point to the command's help.
// A usage error exits with 87, as Windows tools do.
#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host_common.h"

namespace qz_host {

// What an option's value must be, in the words its errors use.
struct value_rule {
    const char* type;       // in the help, e.g. "N"
    const char* needs;      // "a number of 1 or more"
    int low = 0, high = 0;  // a number within [low, high] when high > 0
};

// Empty when VALUE keeps to RULE, otherwise what is wrong with it. A value
// that looks like an option is never taken as one.
inline std::string check_value(const value_rule& rule, const std::string& value)
{
    bool valid = !value.empty() && value[0] != '-';
    if (valid && rule.high > 0) {
        int number = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        valid = error == std::errc() && end == value.data() + value.size() && number >= rule.low && number <= rule.high;
    }
    return valid ? std::string() : std::string("needs ") + rule.needs + ", not \"" + value + "\"";
}

class command_line_parser {
public:
    command_line_parser(CLI::App& app, std::string program, const std::string& version)
        : app_(app), program_(std::move(program))
    {
        app_.name(program_);
        app_.set_version_flag("--version", program_ + " " + version);
        app_.require_subcommand(0, 1);
    }

    // "help [COMMAND]", after the program's other commands.
    void add_help_command()
    {
        help_ = app_.add_subcommand("help", "help on a command");
        help_->add_option("COMMAND", help_topic_, "the command");
    }

    // An option or positional whose value keeps to RULE. An option given
    // twice takes the last value.
    template <class T>
    CLI::Option* add_value(CLI::App* command, const std::string& name, T& target, const std::string& description,
                           const value_rule& rule)
    {
        rules_[name] = &rule;
        CLI::Option* const option =
            command->add_option(name, target, description)
                ->type_name(is_positional(name) ? "" : rule.type)
                ->check(CLI::Validator([&rule](std::string& value) { return check_value(rule, value); }, "", ""));
        if (!is_positional(name)) option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        return option;
    }

    // Nothing when the program goes on with the parsed command; otherwise its
    // exit code, once the help, the version or what is wrong has been said.
    std::optional<int> parse(int argc, wchar_t** argv)
    {
        std::vector<std::string> args;
        for (int i = 0; i < argc; ++i) {
            const std::string arg = testbed::utf8(argv[i]);
            args.push_back(arg == "/?" ? "--help" : arg);
        }
        std::vector<const char*> pointers;
        for (const auto& arg : args) pointers.push_back(arg.c_str());
        try {
            app_.parse(static_cast<int>(pointers.size()), pointers.data());
        } catch (const CLI::CallForHelp&) {
            return print(app_.help());
        } catch (const CLI::CallForVersion& version) {
            return print(std::string(version.what()) + "\n");
        } catch (const CLI::ParseError& error) {
            return usage_error(explain(error));
        }
        if (!help_ || !help_->parsed()) return std::nullopt;
        if (help_topic_.empty()) return print(app_.help());
        const auto found = app_.get_subcommands([&](const CLI::App* c) { return c->get_name() == help_topic_; });
        if (found.empty()) return usage_error("no command \"" + help_topic_ + "\"");
        return print(found.front()->help(program_));
    }

    // The command given, or "" for none.
    std::string command() const
    {
        const std::vector<CLI::App*> chosen = app_.get_subcommands();
        return chosen.empty() ? std::string() : chosen.front()->get_name();
    }

    int usage_error(const std::string& why) const
    {
        std::string where = program_;
        for (const CLI::App* command : app_.get_subcommands()) where += " " + command->get_name();
        std::fprintf(stderr, "%s: %s (see %s --help)\n", program_.c_str(), why.c_str(), where.c_str());
        std::fflush(stderr);
        if (on_usage_error_) on_usage_error_(why + " (see " + where + " --help)");
        return ERROR_INVALID_PARAMETER;
    }

    // Told each usage error as well, after it has been said on stderr.
    void on_usage_error(std::function<void(const std::string&)> tell) { on_usage_error_ = std::move(tell); }

private:
    static bool is_positional(const std::string& name) { return !name.empty() && name[0] != '-'; }

    static int print(const std::string& text)
    {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        return 0;
    }

    // CLI11's errors in the program's words.
    std::string explain(const CLI::ParseError& error) const
    {
        const std::string what = error.what();
        const std::string chosen = command();
        // An unknown option where a value should be is said as such.
        const bool unparsed =
            dynamic_cast<const CLI::RequiredError*>(&error) || dynamic_cast<const CLI::ExtrasError*>(&error);
        const std::vector<CLI::App*> commands = app_.get_subcommands();
        if (const std::vector<std::string> left = commands.empty() ? app_.remaining() : commands.front()->remaining();
            unparsed && !left.empty() && left.front().size() > 1 && left.front()[0] == '-' && left.front() != "--")
            return "unknown option " + left.front();
        // "NAME: ..." or "NAME is required"; a positional is named by its command.
        const std::string name = what.substr(0, what.find_first_of(": "));
        const std::string subject = is_positional(name) ? chosen : name;
        if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) || dynamic_cast<const CLI::RequiredError*>(&error)) {
            if (const auto rule = rules_.find(name); rule != rules_.end())
                return subject + " needs " + rule->second->needs;
        }
        if (dynamic_cast<const CLI::ValidationError*>(&error)) {
            const size_t colon = what.find(": ");
            return colon == std::string::npos ? what : subject + " " + what.substr(colon + 2);
        }
        if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
            // A word where the command goes is the unknown command, whatever options come with it.
            if (chosen.empty())
                for (const std::string& word : app_.remaining())
                    if (!word.empty() && word[0] != '-') return "unknown command \"" + word + "\"";
            const size_t colon = what.find(": ");
            std::string extra = colon == std::string::npos ? what : what.substr(colon + 2);
            extra = extra.substr(0, extra.find(' '));
            if (!extra.empty() && extra[0] == '-') return "unknown option " + extra;
            return chosen.empty() ? "unknown command \"" + extra + "\"" : "unexpected argument \"" + extra + "\"";
        }
        return what;
    }

    CLI::App& app_;
    const std::string program_;
    CLI::App* help_ = nullptr;
    std::string help_topic_;
    std::map<std::string, const value_rule*> rules_;
    std::function<void(const std::string&)> on_usage_error_;
};

}  // namespace qz_host
