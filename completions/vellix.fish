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

# No file names: the one argument is a book ID, which only the site knows.
complete -c vellix -f
# Help and version count only as the first argument.
complete -c vellix -n __fish_is_first_arg -s v -l version -d 'Show the version and exit'
complete -c vellix -n __fish_is_first_arg -s h -l help -d 'Show the help text and exit'
# Each option once: offered until given, its value completed right after it.
complete -c vellix -n 'not __fish_seen_argument -s o -l out-dir; or __fish_prev_arg_in -o --out-dir' \
    -s o -l out-dir -x -a '(__vellix_values o __fish_complete_directories)' -d 'Save the PDF in PATH'
complete -c vellix -n 'not __fish_seen_argument -s s -l size; or __fish_prev_arg_in -s --size' \
    -s s -l size -x -a '(__vellix_values s __vellix_sizes)' -d 'Size of the downloaded images'
