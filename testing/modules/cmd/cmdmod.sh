#!/bin/sh
# Test command-type module. Installed under several names (invcmd.bin,
# updcmd.bin, failcmd.bin); its behaviour comes from files in the working
# folder named after it:
#   <name>.exit  exit with this status and write no document
#   <name>.doc   copied to the result file named after -o (or -O),
#                "inv.xml" when neither is given
name=$(basename "$0")
echo "$name $*" >> calls.log
out=inv.xml
prev=
for arg in "$@"; do
    if [ "$prev" = "-o" ] || [ "$prev" = "-O" ]; then
        out=$arg
    fi
    prev=$arg
done
if [ -f "$name.exit" ]; then
    exit "$(cat "$name.exit")"
fi
if [ -f "$name.doc" ]; then
    cp "$name.doc" "$out"
fi
exit 0
