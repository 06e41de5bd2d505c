/*
 * Joins fixed pieces of bash with word lists drawn from the table of options, so an option added
 * there is completed with no change here. One helper makes each list; a filter picks its options
 * and a separator fits it to its place in the script. The script looks at the word before the
 * cursor first, and offers options only when that word wants no value.
 */
#include "host/cli/bash_completion.h"

#include <string_view>

#include "host/cli/options.h"

namespace lumareel_host {

namespace {

// The options' spellings that match `wanted`, as words of a bash pattern
// ("-i | --input | --plugin") or of a word list ("-i --input --size").
template <typename Wanted>
std::string spellings(Wanted wanted, std::string_view separator) {
    std::string words;
    for (const auto& option : command_line_options()) {
        if (!wanted(option))
            continue;
        // The bare "--" stands for the long form: the name is added to it below. An empty short
        // form is skipped before the separator, so no empty alternative gets into a pattern.
        for (const std::string_view spelling : {option.short_form, std::string_view("--")}) {
            if (spelling.empty())
                continue;
            if (!words.empty())
                words += separator;
            words += spelling;
            if (spelling == "--")
                words += option.name;
        }
    }
    return words;
}

} // namespace

std::string bash_completion_script() {
    const auto takes_file = [](const CommandLineOption& option) { return option.takes_value() && option.names_file; };
    const auto takes_other_value = [](const CommandLineOption& option) {
        return option.takes_value() && !option.names_file;
    };
    const auto every = [](const CommandLineOption&) { return true; };
    std::string script = R"(# Bash completion for lumareel-host: its options, and file names where a
# file is wanted. Made from the host's table of options when it is built;
# installed as share/bash-completion/completions/lumareel-host.

_lumareel_host() {
    local current=${COMP_WORDS[COMP_CWORD]} previous=
    ((COMP_CWORD > 0)) && previous=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    case $previous in
        )";
    // At least one option must match here and in the next list: an empty pattern before the ")" is
    // a syntax error in bash. Returning with COMPREPLY empty makes `-o default` complete file
    // names.
    script += spellings(takes_file, " | ");
    script += R"()
            return 0 # a file: bash's own file name completion
            ;;
        )";
    // COMPREPLY stays empty here too, so `compopt +o default` has to switch that fallback off.
    script += spellings(takes_other_value, " | ");
    script += R"()
            compopt +o default 2>/dev/null # a number, a size or a time: nothing to offer
            return 0
            ;;
    esac
    if [[ $current == -* ]]; then
        local options=")";
    script += spellings(every, " ");
    script += R"("
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$current")
    fi
    return 0 # OUTPUT.gif: bash's own file name completion
}
complete -o default -F _lumareel_host lumareel-host
)";
    return script;
}

} // namespace lumareel_host
