#!/bin/sh
# Runs a command on the display it is given (the Windows step's one display, which Wine's
# desktop process already uses), or under a display of its own when there is none.
if [ -n "${DISPLAY:-}" ]; then exec "$@"; fi
exec xvfb-run -a -s "-screen 0 1280x800x24" "$@"
