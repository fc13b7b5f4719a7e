/*
 * Turns the option tables and subcommand lists of a DocsInput into completion scripts for bash,
 * zsh and fish, returned as text. The helpers first pick the names and spellings a script needs,
 * then quote them for the shell that will read them, and the render functions at the end splice
 * the results into fixed script text. The scripts for velquoran-cli do more than offer fixed
 * words: while the user completes a containerCode argument they run the program itself and pass
 * its reply through one shared awk program. Nothing is kept between calls, so the render functions
 * can run in any order. Most of the text is read twice, first as a C++ literal and then by a
 * shell, so a backslash meant for the shell is doubled here.
 */
#include "docgen/docgen.h"

#include <algorithm>
#include <iterator>

namespace velquoran {

namespace {

// Every name the command line accepts as its first positional argument.
std::vector<std::string> subcommand_names(const DocsInput& input) {
  std::vector<std::string> names;
  for (const SpecialCommand& command : input.help.special_commands) names.push_back(command.name);
  for (const CommandSpec& command : input.catalogue.entries) names.emplace_back(command.name);
  return names;
}

// The names "help" accepts: everything but itself.
std::vector<std::string> help_topics(const DocsInput& input) {
  std::vector<std::string> names;
  for (const std::string& name : subcommand_names(input)) {
    if (name != "help") names.push_back(name);
  }
  return names;
}

// The same names in the same order as subcommand_names, paired with their descriptions for zsh and
// fish, which show them beside the candidates. The bash script offers names only.
std::vector<std::pair<std::string, std::string>> described_subcommands(const DocsInput& input) {
  std::vector<std::pair<std::string, std::string>> described;
  for (const SpecialCommand& command : input.help.special_commands) {
    described.emplace_back(command.name, command.description);
  }
  for (const CommandSpec& command : input.catalogue.entries) {
    described.emplace_back(command.name, command.description);
  }
  return described;
}

// Puts the separator between words and none at the ends, so {"--port", "--host"} with "|" gives
// "--port|--host", ready to be a shell pattern. An empty list gives an empty string.
std::string joined(const std::vector<std::string>& words, std::string_view separator = " ") {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += separator;
    out += word;
  }
  return out;
}

// Collects the names of the options that `wanted` accepts, in table order, the short one before
// the long. An option without a short name adds only its long one, so no empty word reaches a
// script.
std::vector<std::string> spellings(const std::vector<HelpOption>& options, auto&& wanted) {
  std::vector<std::string> names;
  for (const HelpOption& option : options) {
    if (!wanted(option)) continue;
    if (!option.short_name.empty()) names.push_back(option.short_name);
    names.push_back(option.long_name);
  }
  return names;
}

// Flags are included here, unlike in value_spellings, because this list is what the bash script
// offers for a word that starts with "-".
std::vector<std::string> all_spellings(const std::vector<HelpOption>& options) {
  return spellings(options, [](const HelpOption&) { return true; });
}

// The spellings that take the next argument as their value.
std::vector<std::string> value_spellings(const std::vector<HelpOption>& options) {
  return spellings(options, [](const HelpOption& option) { return !option.value_name.empty(); });
}

// An option can be in this list and in value_spellings as well. The bash script therefore puts the
// file branches first, since `case` runs the first branch that matches.
std::vector<std::string> file_value_spellings(const std::vector<HelpOption>& options) {
  return spellings(options, [](const HelpOption& option) { return takes_file_value(option); });
}

// A bash case branch for `names`, each followed by `suffix`; nothing when there are none.
std::string case_branch(const std::vector<std::string>& names, std::string_view suffix,
                        std::string_view body) {
  // Without names the pattern would be empty and leave a lone ")", which bash rejects as a syntax
  // error.
  if (names.empty()) return "";
  // Names {"-o", "--out"} with the suffix "=*" become "-o=*|--out=*)". The body is inserted as it
  // stands, so it must bring its own indentation and end with a newline, or the ";;" would land on
  // its last line.
  std::string pattern;
  for (const std::string& name : names) {
    if (!pattern.empty()) pattern += '|';
    pattern += name;
    pattern += suffix;
  }
  return "        " + pattern + ")\n" + std::string(body) + "            ;;\n";
}

// Inside single quotes, for zsh and fish alike a quote is closed, escaped and reopened.
std::string single_quoted(std::string_view text) {
  // The text "it's" comes out as 'it'\''s'. A backslash is copied unchanged, because bash and zsh
  // give it no meaning between single quotes; fish does, which is why fish_quoted exists.
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Text for an _arguments entry with the characters it would read as syntax escaped: `]`
// ends an explanation, `:` ends a message.
std::string zsh_escaped(std::string_view text, std::string_view special) {
  // The backslash is escaped whatever `special` holds, or one already in the text would swallow
  // the character after it. With "]" as special, "a]b" becomes "a\]b". The result still needs
  // single_quoted around it, as this handles only the syntax of _arguments.
  std::string out;
  for (const char c : text) {
    if (c == '\\' || special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string fish_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The key of the one argument every catalogue subcommand's help suggests, and the member of the
// environment list's reply that holds its values.
constexpr std::string_view CODE_KEY = "containerCode";

// The options on the line that say which desktop client to ask, passed on to the call that
// lists its environments.
constexpr std::string_view WHERE_OPTIONS[] = {"--port", "--host", "--local-api-key"};

// The call that lists the environments, before the program and its options: colours off, and a
// bound on the whole of it. The call's own limit covers a slow reply, but not the wait for the
// port over IPC, which a socket that never answers stretches to seconds; `timeout` ends that.
constexpr std::string_view LIVE_CALL_PREFIX = "NO_COLOR=1 timeout -k 0.1 1.3";
// The option stands before env-list, after the options the caller passes on. Standard input comes
// from /dev/null so that the call can't take what the user types, and errors are dropped so that
// they don't appear on the prompt being edited. The inner limit of 1 second is shorter than the
// outer 1.3, which leaves the program time to give up by itself; if it ignores the outer signal
// too, it is killed 0.1 seconds later, at about 1.4.
constexpr std::string_view LIVE_CALL_SUFFIX = "--timeout 1 env-list </dev/null 2>/dev/null";

// Reads the pretty form of the environment list and prints, for every "containerCode" member
// whose value is a number or a string without blanks or escapes, that value, followed by a tab
// and the "containerName" of the same object when it has one. Members come in key order, so the
// name follows the code at the same indentation before the object closes.
constexpr std::string_view CODES_FROM_REPLY_AWK =
    "{\n"
    "  indent = match($0, /[^ ]/) - 1\n"
    "  line = substr($0, indent + 1)\n"
    "  sub(/,$/, \"\", line)\n"
    "  if (held && indent < held_indent) { print code; held = 0 }\n"
    "  if (line ~ /^\"containerCode\": /) {\n"
    "    if (held) print code\n"
    "    held = 0\n"
    "    value = substr(line, 18)\n"
    "    if (value ~ /^-?[0-9][0-9.eE+-]*$/ || value ~ /^\"[^\"\\\\ \t]+\"$/) {\n"
    "      gsub(/\"/, \"\", value)\n"
    "      code = value; held = 1; held_indent = indent\n"
    "    }\n"
    "  } else if (held && indent == held_indent && line ~ /^\"containerName\": \".*\"$/) {\n"
    "    print code \"\\t\" substr(line, 19, length(line) - 19)\n"
    "    held = 0\n"
    "  }\n"
    "}\n"
    "END { if (held) print code }\n";

// The shell function, the same in bash and zsh but for its name, that prints the codes of the
// desktop client's environments.
std::string codes_function(std::string_view name) {
  // `reply` is declared before it is assigned because `local reply=$(...)` would return the status
  // of `local`, and `|| return 0` would miss a failed call. After `shift`, "$@" holds just the
  // options to pass on. In the awk program, `"containerCode": ` is 17 characters long, so the
  // value starts at 18; `"containerName": "` is 18 long, so the name starts at 19, and taking
  // length - 19 characters leaves out the closing quote.
  return "# The codes of the desktop client's environments, each with a tab and its name when\n"
         "# the reply has one; nothing when the call fails or takes too long. $1 is the program\n"
         "# as typed, the rest the options that say which desktop client to ask.\n" +
         std::string(name) +
         "() {\n"
         "  local program=$1 reply\n"
         "  shift\n"
         "  reply=$(" +
         std::string(LIVE_CALL_PREFIX) + " \"$program\" \"$@\" " + std::string(LIVE_CALL_SUFFIX) +
         ") || return 0\n"
         "  awk " +
         single_quoted(CODES_FROM_REPLY_AWK) +
         " <<<\"$reply\"\n"
         "}\n"
         "\n";
}

// Matches on the long name but returns the short one too, so both ways of typing the option are
// recognised. An entry of WHERE_OPTIONS that the table lacks simply doesn't appear in the script.
std::vector<std::string> where_spellings(const std::vector<HelpOption>& options) {
  return spellings(options, [](const HelpOption& option) {
    return std::ranges::find(WHERE_OPTIONS, option.long_name) != std::end(WHERE_OPTIONS);
  });
}

// The special subcommands ("help", "client-version") take no key=value arguments.
std::vector<std::string> special_names(const DocsInput& input) {
  // Joined with "|" this is a pattern for bash and zsh, and joined with blanks it is the word list
  // for `contains` in fish.
  std::vector<std::string> names;
  for (const SpecialCommand& command : input.help.special_commands) names.push_back(command.name);
  return names;
}

// "_velquoran_cli" for "velquoran-cli".
std::string shell_function_name(std::string_view program) {
  // The dash is replaced in every position. render_bash_completion searches the finished script
  // for the name this makes, so a change here must be made there as well.
  std::string name = "_";
  for (const char c : program) name += c == '-' ? '_' : c;
  return name;
}

// What the bash function does with a word that is neither an option nor an option's value;
// it may read `words`, `cword` and `cur`.
struct BashCompletionInput {
  // Used both as the command that `complete` registers and, through shell_function_name, as the
  // stem of the names of the script's functions.
  std::string program;
  std::string summary;  // what the completion was generated from
  // The source of three lists: the words offered after "-", the options whose value follows, and
  // those whose value is a file.
  std::vector<HelpOption> options;
  // Shell code placed after the two `case` statements, so it doesn't run for an option's value or
  // for a word that starts with "-". It sets COMPREPLY, may also use `$options`, and must end with
  // a newline because "return 0" follows directly.
  std::string positional_code;
};

// Bash splits "--timeout=5" into "--timeout", "=" and "5" (the "=" is in COMP_WORDBREAKS),
// so the words are joined back before they are read: by bash-completion's
// `_init_completion -n =` where that package is loaded, else by the function's own helper,
// which lets the file work when it is simply sourced.
std::string render_bash_script(const BashCompletionInput& row) {
  const std::string function = shell_function_name(row.program);
  const std::vector<std::string> value_options = value_spellings(row.options);
  const std::vector<std::string> file_options = file_value_spellings(row.options);
  // The joining helper walks COMP_LINE beside COMP_WORDS to learn whether blanks stood before each
  // word. For "velquoran-cli --timeout=5" bash gives four words; "=" follows without a blank and
  // is appended to "--timeout", then "5" is appended because the last word now ends in "=". With
  // the cursor on "5", COMP_CWORD is 3 but cword becomes 1, the index of the joined word. In
  // "--timeout = 5" the blanks keep the three words apart.
  std::string text = "# bash completion for " + row.program +
                     ", generated by velquoran-docgen\n"
                     "# from " +
                     row.summary +
                     ".\n"
                     "# With the bash-completion package it is loaded on the first <Tab>; without\n"
                     "# it, source this file, e.g. from ~/.bashrc.\n"
                     "\n"
                     "# Sets the caller's words and cword from COMP_WORDS, with what bash split "
                     "off at \"=\"\n"
                     "# joined back to the word it was typed in.\n" +
                     function +
                     "_join_words()\n"
                     "{\n"
                     "    words=()\n"
                     "    cword=0\n"
                     "    local line=$COMP_LINE word blanks i\n"
                     "    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do\n"
                     "        word=${COMP_WORDS[i]}\n"
                     "        # Blanks before a word in the line mean bash split there at a "
                     "blank.\n"
                     "        blanks=${line%%[!$' \\t\\n']*}\n"
                     "        line=${line:${#blanks}}\n"
                     "        line=${line:${#word}}\n"
                     "        if ((i > 0)) && [[ -z $blanks && ($word == =* || ${words[-1]} == *=) "
                     "]]; then\n"
                     "            words[-1]+=$word\n"
                     "        else\n"
                     "            words+=(\"$word\")\n"
                     "        fi\n"
                     "        ((i == COMP_CWORD)) && cword=$((${#words[@]} - 1))\n"
                     "    done\n"
                     "}\n";
  // Written only when an option takes a file. The branches that call this helper come from
  // case_branch with the same list, so they vanish together with it. `IFS= read -r` keeps blanks
  // and backslashes in file names, and `compopt -o filenames` tells bash to treat the results as
  // files, for instance when quoting them.
  if (!file_options.empty()) {
    text +=
        "\n"
        "# Files for the value `$1` of an option; `$2` is what precedes it in bash's own\n"
        "# current word (nothing unless \"=\" was taken out of COMP_WORDBREAKS).\n" +
        function +
        "_files()\n"
        "{\n"
        "    local file\n"
        "    compopt -o filenames 2>/dev/null\n"
        "    while IFS= read -r file; do\n"
        "        COMPREPLY+=(\"$2$file\")\n"
        "    done < <(compgen -f -- \"$1\")\n"
        "}\n";
  }
  // The helper fills the locals declared here, as bash lets a called function set its caller's
  // locals. The first `case` handles "--x value" and the second "--x=value"; the "=*" branches
  // must come before "-*", which would match the same words. For "--x=/et" the file helper gets
  // "/et". When "=" breaks words, bash replaces only that part and `before` is emptied; otherwise
  // the whole word is replaced and "--x=" must be put back. The spellings stand unescaped inside
  // single quotes, so they can't contain a quote or a blank.
  text += "\n" + function +
          "()\n"
          "{\n"
          "    local cur prev words cword\n"
          "    COMPREPLY=()\n"
          "    if declare -F _init_completion >/dev/null; then\n"
          "        _init_completion -n = || return 0\n"
          "    else\n"
          "        " +
          function +
          "_join_words\n"
          "        cur=${words[cword]}\n"
          "        prev=\n"
          "        ((cword > 0)) && prev=${words[cword - 1]}\n"
          "    fi\n"
          "    local options='" +
          joined(all_spellings(row.options)) +
          "'\n"
          "\n"
          "    # An option's value is the user's to type, unless it names a file.\n"
          "    case $prev in\n" +
          case_branch(file_options, "",
                      "            " + function +
                          "_files \"$cur\" ''\n"
                          "            return 0\n") +
          case_branch(value_options, "", "            return 0\n") +
          "    esac\n"
          "    case $cur in\n" +
          case_branch(file_options, "=*",
                      "            local before=${cur%%=*}=\n"
                      "            [[ $COMP_WORDBREAKS == *=* ]] && before=\n"
                      "            " +
                          function +
                          "_files \"${cur#*=}\" \"$before\"\n"
                          "            return 0\n") +
          case_branch(value_options, "=*", "            return 0\n") +
          "        -*)\n"
          "            COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
          "            return 0\n"
          "            ;;\n"
          "    esac\n"
          "\n" +
          row.positional_code +
          "    return 0\n"
          "}\n"
          "complete -F " +
          function + " " + row.program + "\n";
  return text;
}

// One _arguments entry per option; `repeatable` lets an option be offered again after use.
std::string zsh_option_entries(const std::vector<HelpOption>& options, bool repeatable) {
  // Each entry ends with a backslash that continues the line, so the caller has to append one more
  // piece of the same _arguments command after this text.
  std::string text;
  for (const HelpOption& option : options) {
    std::string description = "[";
    description += zsh_escaped(option.description, "]");
    description += ']';
    std::string value;
    // A value adds ":message:action". With the value name "seconds" this is ":seconds: ", where
    // the single blank as the action makes zsh show the message but offer nothing; "_files" offers
    // file names instead.
    if (!option.value_name.empty()) {
      value = ':';
      value += zsh_escaped(option.value_name, ":");
      value += takes_file_value(option) ? ":_files" : ": ";
    }
    // Flags get no "*" even when `repeatable` is set, so a flag already on the line isn't offered
    // again.
    const std::string repeat = repeatable && !option.value_name.empty() ? "*" : "";
    // The "=" at the end makes zsh accept the value after "=" as well as in the next word.
    const std::string long_spelling = option.long_name + (option.value_name.empty() ? "" : "=");
    if (option.short_name.empty()) {
      text += "    " + single_quoted(repeat + long_spelling + description + value) + " \\\n";
    } else {
      // The braces stay outside the quotes so that zsh expands them into two entries with the same
      // text. A flag with -v and --verbose gives '(-v --verbose)'{-v,--verbose}'[...]', where the
      // list in parentheses takes both spellings off the offer once either is used. With "*" there
      // is no such list, and both remain.
      const std::string exclusion =
          repeat.empty() ? "(" + option.short_name + " " + option.long_name + ")" : "*";
      text += "    " + single_quoted(exclusion) + "{" + option.short_name + "," + long_spelling +
              "}" + single_quoted(description + value) + " \\\n";
    }
  }
  return text;
}

// fish wants the names without their dashes, so the one of the short name and the two of the long
// name are cut off. A long name must therefore start with "--".
std::string fish_option_lines(std::string_view program, const std::vector<HelpOption>& options) {
  std::string text;
  for (const HelpOption& option : options) {
    text += "complete -c " + std::string(program);
    if (!option.short_name.empty()) text += " -s " + option.short_name.substr(1);
    text += " -l " + option.long_name.substr(2);
    // "-F" brings file names back for this option, although the scripts turn them off for the
    // whole command. "-x" requires a value and offers no files. A flag gets neither, so the word
    // after it is completed as usual.
    if (takes_file_value(option)) {
      text += " -r -F";
    } else if (!option.value_name.empty()) {
      text += " -x";
    }
    text += " -d " + fish_quoted(option.description) + "\n";
  }
  return text;
}

}  // namespace

std::string render_bash_completion(const DocsInput& input) {
  // The word loop of the script needs this pattern to step over a value: without it, the 5 in
  // "--timeout 5" would count as the subcommand.
  const std::string value_options = joined(value_spellings(input.cli_options), "|");
  const std::vector<std::string> where = where_spellings(input.cli_options);
  const std::string key = std::string(CODE_KEY);
  std::string where_equals;
  // Builds the patterns for the joined form, such as "--port=*|--host=*". Such a word carries its
  // own value, so the script stores it alone and doesn't skip the next one.
  for (const std::string& spelling : where) {
    where_equals += (where_equals.empty() ? "" : "|") + spelling + "=*";
  }
  // The loop stops before the cursor's word and tests the where options first, because they must
  // be kept and not just skipped. For "velquoran-cli --port 9000 help " it ends with where=(--port
  // 9000), first=help and count=1, so help topics are offered. Later words of a catalogue
  // subcommand get the key, with `nospace` so that the value can follow "=" directly, and then the
  // codes. Names are read into `_` and dropped, and `before` follows the same rule as for files.
  std::string text = render_bash_script(BashCompletionInput{
      .program = "velquoran-cli",
      .summary = "its option table and catalogue",
      .options = input.cli_options,
      .positional_code =
          "    local subcommands='" + joined(subcommand_names(input)) +
          "'\n"
          "    local help_topics='" +
          joined(help_topics(input)) +
          "'\n"
          "    # The words before the cursor that are neither options nor their values, and the\n"
          "    # options that say which desktop client to ask.\n"
          "    local i word first= count=0\n"
          "    local -a where=()\n"
          "    for ((i = 1; i < cword; i++)); do\n"
          "        word=${words[i]}\n"
          "        case $word in\n"
          "            " +
          joined(where, "|") +
          ")\n"
          "                where+=(\"$word\" \"${words[i + 1]}\")\n"
          "                ((i++))\n"
          "                ;;\n"
          "            " +
          where_equals +
          ") where+=(\"$word\") ;;\n"
          "            " +
          value_options +
          ") ((i++)) ;;\n"
          "            -*) ;;\n"
          "            *)\n"
          "                [[ -z $first ]] && first=$word\n"
          "                ((count++))\n"
          "                ;;\n"
          "        esac\n"
          "    done\n"
          "\n"
          "    if ((count == 0)); then\n"
          "        COMPREPLY=($(compgen -W \"$subcommands\" -- \"$cur\"))\n"
          "    elif ((count == 1)) && [[ $first == help ]]; then\n"
          "        COMPREPLY=($(compgen -W \"$help_topics\" -- \"$cur\"))\n"
          "    else\n"
          "        case $first in\n"
          "            " +
          joined(special_names(input), "|") +
          ") return 0 ;;\n"
          "        esac\n"
          "        case $cur in\n"
          "            " +
          key +
          "=*)\n"
          "                # What bash replaces is the part after \"=\" when \"=\" breaks words.\n"
          "                local before=" +
          key +
          "= code\n"
          "                [[ $COMP_WORDBREAKS == *=* ]] && before=\n"
          "                while IFS=$'\\t' read -r code _; do\n"
          "                    [[ $code == \"${cur#*=}\"* ]] && COMPREPLY+=(\"$before$code\")\n"
          "                done < <(_velquoran_cli_codes \"${words[0]}\" \"${where[@]}\")\n"
          "                ;;\n"
          "            *)\n"
          "                COMPREPLY=($(compgen -W " +
          key +
          "= -- \"$cur\"))\n"
          "                compopt -o nospace 2>/dev/null\n"
          "                ;;\n"
          "        esac\n"
          "    fi\n",
  });
  // Defined before the function that calls it, which `complete` ends the file with.
  const std::size_t main_function = text.find("\n_velquoran_cli()\n");
  // The search text starts with a newline, so adding 1 places the function at the start of a line.
  // The "()" in it keeps the search from stopping at the helpers, whose names begin the same way.
  text.insert(main_function + 1, codes_function("_velquoran_cli_codes"));
  return text;
}

// The script has already returned for words that start with "-", so this code serves mainly the
// empty word, where it shows the options without a dash being typed. It makes no live call.
std::string render_sim_bash_completion(const DocsInput& input) {
  return render_bash_script(BashCompletionInput{
      .program = "velquoran-sim",
      .summary = "its option table",
      .options = input.sim_options,
      // The simulator takes options only.
      .positional_code = "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n",
  });
}

std::string render_zsh_completion(const DocsInput& input) {
  // `_arguments -C` changes curcontext and sets state and line, so these are made local. The words
  // are copied first because the '*::' entry below cuts `words` and CURRENT down to the subcommand
  // and what follows it, and the options typed before it would be lost to the live call.
  std::string text =
      "#compdef velquoran-cli\n"
      "# zsh completion for velquoran-cli, generated by velquoran-docgen from its option table\n"
      "# and catalogue.\n"
      "\n" +
      codes_function("_velquoran-cli_codes") +
      "_velquoran-cli() {\n"
      "  local curcontext=$curcontext state line\n"
      "  # The whole line, before _arguments leaves only the subcommand's words.\n"
      "  local -a typed where\n"
      "  typed=(\"${words[@]}\")\n"
      "  local typed_current=$CURRENT i word\n"
      "  local -a subcommands help_topics\n"
      "  subcommands=(\n";
  // _describe splits an entry at the first colon that isn't escaped, so a name can't contain one,
  // while a colon in the description does no harm.
  for (const auto& [name, description] : described_subcommands(input)) {
    text += "    " + single_quoted(name + ":" + description) + "\n";
  }
  // The `:#` expansion drops the entries that match "help:*", which leaves the topics with their
  // descriptions and saves writing the list twice.
  text +=
      "  )\n"
      "  help_topics=(${subcommands:#help:*})\n"
      "\n"
      "  _arguments -C \\\n";
  text += zsh_option_entries(input.cli_options, false);
  // In the argument state words[1] is the subcommand, so CURRENT 2 is its first argument. `compset
  // -P` moves "containerCode=" out of the word being matched, so the codes are compared and
  // inserted without it. The loop over `typed` starts at 2 because zsh counts from 1 and the
  // program comes first; (Q) strips the quoting the user typed. A colon within a code is escaped,
  // or _describe would take the rest as the description. `compadd -S ''` leaves the cursor right
  // after "=".
  text +=
      "    '1: :->subcommand' \\\n"
      "    '*:: :->argument'\n"
      "\n"
      "  case $state in\n"
      "    subcommand)\n"
      "      _describe -t subcommands 'velquoran-cli subcommand' subcommands\n"
      "      ;;\n"
      "    argument)\n"
      "      if [[ $words[1] == help ]] && ((CURRENT == 2)); then\n"
      "        _describe -t subcommands 'subcommand' help_topics\n"
      "      elif [[ $words[1] == (" +
      joined(special_names(input), "|") +
      ") ]]; then\n"
      "        _message 'key=value'\n"
      "      elif compset -P '" +
      std::string(CODE_KEY) +
      "='; then\n"
      "        for ((i = 2; i < typed_current; i++)); do\n"
      "          word=${(Q)typed[i]}\n"
      "          case $word in\n"
      "            (" +
      joined(where_spellings(input.cli_options), "|") +
      ") where+=($word ${(Q)typed[i + 1]}); ((i++)) ;;\n"
      "            (" +
      joined(where_spellings(input.cli_options), "=*|") +
      "=*) where+=($word) ;;\n"
      "            (" +
      joined(value_spellings(input.cli_options), "|") +
      ") ((i++)) ;;\n"
      "          esac\n"
      "        done\n"
      "        local -a codes\n"
      "        local code name\n"
      "        while IFS=$'\\t' read -r code name; do\n"
      "          codes+=(\"${code//:/\\\\:}${name:+:$name}\")\n"
      "        done < <(_velquoran-cli_codes \"${(Q)typed[1]}\" \"${where[@]}\")\n"
      "        _describe -t environments 'environment' codes\n"
      "      else\n"
      "        compadd -S '' -- " +
      std::string(CODE_KEY) +
      "=\n"
      "      fi\n"
      "      ;;\n"
      "  esac\n"
      "}\n"
      "\n"
      "_velquoran-cli \"$@\"\n";
  return text;
}

std::string render_sim_zsh_completion(const DocsInput& input) {
  // Some of the simulator's value options add up (one per endpoint), so none is taken off
  // the list once given.
  std::string text =
      "#compdef velquoran-sim\n"
      "# zsh completion for velquoran-sim, generated by velquoran-docgen from its option table.\n"
      "\n"
      "_velquoran-sim() {\n"
      "  _arguments \\\n";
  text += zsh_option_entries(input.sim_options, true);
  // "&& return 0" also completes the command, whose last option entry ended with a continuation
  // backslash.
  text +=
      "    && return 0\n"
      "}\n"
      "\n"
      "_velquoran-sim \"$@\"\n";
  return text;
}

std::string render_fish_completion(const DocsInput& input) {
  // `commandline -opc` gives the words before the cursor without the one being typed, and its
  // first is the program. In the where function `next` says what to do with the following word:
  // "--timeout 5 --port 9000" skips 5 and prints --port and 9000. `env` is needed because
  // LIVE_CALL_PREFIX starts with a variable assignment. The reply is printed one line per list
  // element, since fish splits command output at newlines and awk reads by line. Each code gets
  // "containerCode=" back because fish compares candidates with the whole word, and it shows what
  // follows the tab as the description.
  std::string text =
      "# fish completion for velquoran-cli, generated by velquoran-docgen from its option table\n"
      "# and catalogue.\n"
      "\n"
      "# The words before the cursor that are neither options nor their values.\n"
      "function __velquoran_cli_positionals\n"
      "    set -l value_options " +
      joined(value_spellings(input.cli_options)) +
      "\n"
      "    set -l words (commandline -opc)\n"
      "    set -e words[1]\n"
      "    set -l skip 0\n"
      "    for word in $words\n"
      "        if test $skip -eq 1\n"
      "            set skip 0\n"
      "        else if contains -- $word $value_options\n"
      "            set skip 1\n"
      "        else if not string match -q -- '-*' $word\n"
      "            echo $word\n"
      "        end\n"
      "    end\n"
      "end\n"
      "\n"
      "function __velquoran_cli_needs_subcommand\n"
      "    test (count (__velquoran_cli_positionals)) -eq 0\n"
      "end\n"
      "\n"
      "function __velquoran_cli_needs_help_topic\n"
      "    set -l positionals (__velquoran_cli_positionals)\n"
      "    test (count $positionals) -eq 1; and test \"$positionals[1]\" = help\n"
      "end\n"
      "\n"
      "# A catalogue subcommand, which takes key=value arguments, is on the line.\n"
      "function __velquoran_cli_takes_arguments\n"
      "    set -l positionals (__velquoran_cli_positionals)\n"
      "    test (count $positionals) -ge 1; and not contains -- $positionals[1] " +
      joined(special_names(input)) +
      "\n"
      "end\n"
      "\n"
      "# The options on the line that say which desktop client to ask.\n"
      "function __velquoran_cli_where\n"
      "    set -l value_options " +
      joined(value_spellings(input.cli_options)) +
      "\n"
      "    set -l where_options " +
      joined(where_spellings(input.cli_options)) +
      "\n"
      "    set -l words (commandline -opc)\n"
      "    set -e words[1]\n"
      "    set -l next ''\n"
      "    for word in $words\n"
      "        if test \"$next\" = take\n"
      "            printf '%s\\n' $word\n"
      "            set next ''\n"
      "        else if test \"$next\" = skip\n"
      "            set next ''\n"
      "        else if contains -- $word $where_options\n"
      "            printf '%s\\n' $word\n"
      "            set next take\n"
      "        else if contains -- $word $value_options\n"
      "            set next skip\n"
      "        else if contains -- (string split -m 1 = -- $word)[1] $where_options\n"
      "            printf '%s\\n' $word\n"
      "        end\n"
      "    end\n"
      "end\n"
      "\n"
      "# The key, or once it is typed the codes of the desktop client's environments, each with a\n"
      "# tab and its name when the reply has one; nothing when the call fails or takes too long.\n"
      "function __velquoran_cli_argument\n"
      "    if not string match -q -- '" +
      std::string(CODE_KEY) +
      "=*' (commandline -ct)\n"
      "        echo " +
      std::string(CODE_KEY) +
      "=\n"
      "        return\n"
      "    end\n"
      "    set -l program (commandline -opc)[1]\n"
      "    set -l reply (" +
      "env " + std::string(LIVE_CALL_PREFIX) + " $program (__velquoran_cli_where) " +
      std::string(LIVE_CALL_SUFFIX) +
      "); or return 0\n"
      "    printf '%s\\n' $reply | awk " +
      fish_quoted(CODES_FROM_REPLY_AWK) + " | string replace -r '^' '" + std::string(CODE_KEY) +
      "='\n"
      "end\n"
      "\n"
      "complete -c velquoran-cli -f\n";
  // Follows the general "-f" line, which stops fish from offering file names where no option asks
  // for them.
  text += fish_option_lines("velquoran-cli", input.cli_options);
  // The single quotes keep fish from running the function when the file is loaded. It is evaluated
  // at completion time, and only when the condition holds, so the live call isn't made for other
  // words.
  text +=
      "complete -c velquoran-cli -n __velquoran_cli_takes_arguments -a "
      "'(__velquoran_cli_argument)'\n";
  // One line per name, since each has its own description. The conditions count positional words,
  // so a name is offered as a subcommand when there are none and as a topic when "help" is the
  // only one. Names are written without quotes and must be plain words.
  for (const auto& [name, description] : described_subcommands(input)) {
    text += "complete -c velquoran-cli -n __velquoran_cli_needs_subcommand -a " + name + " -d " +
            fish_quoted(description) + "\n";
    if (name != "help") {
      text += "complete -c velquoran-cli -n __velquoran_cli_needs_help_topic -a " + name + " -d " +
              fish_quoted(description) + "\n";
    }
  }
  return text;
}

std::string render_sim_fish_completion(const DocsInput& input) {
  // With "-f" and no line for positional words, fish offers the simulator's options and, for those
  // that take a file, file names.
  std::string text =
      "# fish completion for velquoran-sim, generated by velquoran-docgen from its option table.\n"
      "\n"
      "complete -c velquoran-sim -f\n";
  text += fish_option_lines("velquoran-sim", input.sim_options);
  return text;
}

}  // namespace velquoran
