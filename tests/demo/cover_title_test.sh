#!/usr/bin/env bash
# The demo covers' titles are cut by characters, whatever the caller's locale.
set -u
script=$1
status=0
while IFS='|' read -r name want; do
  got=$(LC_ALL=C "$script" cover-title "$name")
  if [ "$got" != "$want" ]; then
    echo "cover-title '$name': got '$got', want '$want'" >&2
    status=1
  fi
done <<'CASES'
Nox|Nox
Forêt d'Argent|Forêt d'Argent
Citadelle Écarlate|Citadelle Éca…
ÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉ|ÉÉÉÉÉÉÉÉÉÉÉÉÉ…
CASES
exit $status
