# fish completion for vellix: options, the four size names, directories after -o.

# The values of -o or -s, from the command given after the option letter, which gets
# the typed part of the value alone. fish puts the option back in front of a value
# attached to it (-sl gives -slarge, --size=l gives --size=large) but knows no "=" after
# a short option (-s=max), which the parser takes too. The patterns are regular
# expressions: fish 4 no longer takes "?" as a wildcard. A long option's own part is cut
# off here as fish 4's __fish_complete_directories does not do it when given a token
# (fish 3's file completion did), and fish would put it in front a second time.
function __vellix_values -a short
    set -l token (commandline -ct)
    if string match -qr -- "^-$short=" $token
        $argv[2..] (string sub -s 4 -- $token) | string replace -r -- '^' '='
    else if string match -qr -- "^-$short." $token
        $argv[2..] (string sub -s 3 -- $token)
    else if string match -qr -- '^--[^=]*=' $token
        $argv[2..] (string replace -r -- '^--[^=]*=' '' $token)
    else
        $argv[2..] $token
    end
end

function __vellix_sizes
    string split ' ' -- 'small medium large max'
end

# Whether the book ID has been given: a word before the cursor that is neither an option
# nor the value of one. The command takes nothing after it.
function __vellix_id_given
    set -l words (commandline -opc)
    set -l i 2
    while test $i -le (count $words)
        switch $words[$i]
            case -o --out-dir -s --size
                set i (math $i + 2)
                continue
            case '-*'
            case '*'
                return 0
        end
        set i (math $i + 1)
    end
    return 1
end

# No file names: the one argument is a book ID, which only the site knows.
complete -c vellix -f
# Help and version count only as the first argument.
complete -c vellix -n __fish_is_first_arg -s v -l version -d 'Show the version and exit'
complete -c vellix -n __fish_is_first_arg -s h -l help -d 'Show the help text and exit'
# Each option once: offered until given, its value completed right after it.
complete -c vellix -n 'not __vellix_id_given; and not __fish_seen_argument -s o -l out-dir; or __fish_prev_arg_in -o --out-dir' \
    -s o -l out-dir -x -a '(__vellix_values o __fish_complete_directories)' -d 'Save the PDF in PATH'
complete -c vellix -n 'not __vellix_id_given; and not __fish_seen_argument -s s -l size; or __fish_prev_arg_in -s --size' \
    -s s -l size -x -a '(__vellix_values s __vellix_sizes)' -d 'Size of the downloaded images'
