#!/bin/sh
# The browser of the tests' desktop: notes every address it is given and opens nothing.
printf '%s\n' "$*" >>"${KAVRO_OPENED_LOG:?}"
