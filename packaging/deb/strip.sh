#!/bin/sh
# Strips what goes into a package the way Debian's own tools do: the
# compilers' .comment and .note sections go as well.
exec strip --remove-section=.comment --remove-section=.note "$@"
