# fish completion for vellix: options, the four size names, directories after -o.

# No file names: the one argument is a book ID, which only the site knows.
complete -c vellix -f
# Help and version count only as the first argument.
complete -c vellix -n __fish_is_first_arg -s v -l version -d 'Show the version and exit'
complete -c vellix -n __fish_is_first_arg -s h -l help -d 'Show the help text and exit'
# Each option once: offered until given, its value completed right after it.
complete -c vellix -n 'not __fish_seen_argument -s o -l out-dir; or __fish_prev_arg_in -o --out-dir' \
    -s o -l out-dir -x -a '(__fish_complete_directories)' -d 'Save the PDF in PATH'
complete -c vellix -n 'not __fish_seen_argument -s s -l size; or __fish_prev_arg_in -s --size' \
    -s s -l size -x -a 'small medium large max' -d 'Size of the downloaded images'
