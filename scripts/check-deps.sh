#!/usr/bin/env bash
# Makes sure that every tool the builds and tests call comes from a package
# that install-deps.sh installs (or from one of those packages' dependencies,
# or from Debian's required base). Something installed by hand on this
# machine can then no longer hide a missing install step.
#
# Usage: scripts/check-deps.sh [--without PACKAGE]...
#   --without drops a package from the install list for this check, to show
#   that the check notices it.
set -uo pipefail
cd "$(dirname "$0")"
source deps/list.sh

declare -A dropped=()
while (($#)); do
  case $1 in
    --without) dropped[$2]=1; shift 2 ;;
    *) echo "usage: $0 [--without PACKAGE]..." >&2; exit 2 ;;
  esac
done
roots=()
for p in "${packages[@]}"; do [ -n "${dropped[$p]:-}" ] || roots+=("$p"); done

# Every package that installing the roots brings, by Depends and Pre-Depends
# (recommends are not installed), plus the required and essential base.
allowed=$(dpkg-query -W -f='${Package}\t${Priority}\t${Essential}\t${Provides}\t${Depends}, ${Pre-Depends}\n' |
  awk -F'\t' -v roots="${roots[*]}" '
    function names(list, out,   n, parts, i, alts, j, name) {
      n = split(list, parts, ",")
      for (i = 1; i <= n; i++) {
        split(parts[i], alts, "|")
        for (j in alts) {
          name = alts[j]; sub(/^ +/, "", name); sub(/[ (:].*/, "", name)
          if (name != "") out[name] = 1
        }
      }
    }
    {
      pkg = $1; deps[pkg] = $5
      if ($2 == "required" || $3 == "yes") base[pkg] = 1
      delete prov; names($4, prov)
      for (v in prov) providers[v] = providers[v] " " pkg
    }
    END {
      n = split(roots, queue, " ")
      for (i = 1; i <= n; i++) seen[queue[i]] = 1
      for (i = 1; i <= n; i++) {
        delete next_names; names(deps[queue[i]], next_names)
        for (d in next_names) {
          cand = d; if (d in providers) cand = d providers[d]
          m = split(cand, cs, " ")
          for (k = 1; k <= m; k++)
            if (cs[k] in deps && !(cs[k] in seen)) { seen[cs[k]] = 1; queue[++n] = cs[k] }
        }
      }
      for (p in seen) print p
      for (p in base) print p
    }')

owner_of() {
  local path=$1 owner
  # usrmerge: dpkg may know the file under /bin or /lib instead of /usr/...
  for candidate in "$path" "${path#/usr}" "/usr$path"; do
    owner=$(dpkg-query -S "$candidate" 2>/dev/null | grep -v '^diversion' | head -n 1) || continue
    [ -n "$owner" ] || continue
    owner=${owner%%: *}; owner=${owner%%,*}
    echo "${owner%%:*}"
    return 0
  done
  return 1
}

bad=0
for entry in "${tools[@]}"; do
  tool=${entry%:*} package=${entry##*:}
  if [[ $tool == /* ]]; then path=$tool; else path=$(command -v "$tool") || path=""; fi
  if [ -z "$path" ] || [ ! -e "$path" ]; then
    echo "check-deps: '$tool' is not on this machine (package '$package')" >&2; bad=1; continue
  fi
  resolved=$(readlink -f "$path")
  if ! owner=$(owner_of "$resolved"); then
    echo "check-deps: '$tool' ($resolved) belongs to no Debian package: installed by hand?" >&2; bad=1; continue
  fi
  if ! grep -qxF "$owner" <<<"$allowed"; then
    echo "check-deps: '$tool' ($resolved) comes from '$owner', which install-deps.sh does not install (add '$package')" >&2
    bad=1
  fi
done
((bad)) && exit 1
echo "check-deps: all ${#tools[@]} tools come from the packages install-deps.sh installs"
