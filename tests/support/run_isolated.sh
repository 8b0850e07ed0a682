#!/bin/sh
# Runs one test program with a private /dev/shm. JACK keeps its server
# registry and the sockets of clients being opened there, named after the
# client alone, so two test programs opening a client of the same name on
# their own servers at the same moment would otherwise cross wires.
exec unshare --mount --propagation private sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"' sh "$@"
