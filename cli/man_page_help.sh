#!/bin/sh
# The tool's help as help2man reads it: `man_page_help.sh TOOL --help` prints
# every command's help in a section of its own ("*coilfit analyse*") instead of
# CLI11's nested layout; other options go to the tool itself.
tool=$1
shift
if [ "$1" != "--help" ]; then exec "$tool" "$@"; fi
"$tool" --help-all | awk '
    NR == 1 { next }                               # the one-line description: the man page has its own
    /^Subcommands:$/ { commands = 1; next }
    commands && /^[^ ]/ {                          # "analyse, analyze": a command and its aliases
        name = $1; sub(/,$/, "", name)
        print "*coilfit*" name "*"
        print ""
        if (NF > 1) { $1 = ""; sub(/^ /, ""); alias = "(also spelt " $0 ")" } else alias = ""
        next
    }
    commands && alias != "" && /^  [^ ]/ {         # the description line of a command with aliases
        sub(/^  /, ""); print $0 " " alias; alias = ""
        next
    }
    commands && /^  (Positionals|Options):$/ { next }
    commands { sub(/^  /, "") }
    { print }
'
