"""tools/provision-python.sh: the private-prefix route with apt faked.

The fake apt-get keeps the real one's habits that matter here: `update`
exits 0 when its downloads fail, and an interrupted `download` leaves a
truncated .deb under its final name.
"""
import os
from pathlib import Path

import pytest

PROVISION = Path(__file__).resolve().parents[2] / "tools" / "provision-python.sh"

def core(pyver):
    return [f"python{pyver}", f"python{pyver}-minimal", f"python{pyver}-dev", f"libpython{pyver}", "libc6"]

FAKE_APT_GET = r"""
echo "$*" >>"$FAKE_LOG"
lists=$(sed -n 's/^Dir::State::Lists "\(.*\)";$/\1/p' "$APT_CONFIG")
case " $* " in
*" update "*)
  if [ "$FAKE_NET" = down ]; then
    echo "Err:1 http://archive.invalid/debian testing InRelease"
    echo "  Could not connect to archive.invalid"
    echo "W: Some index files failed to download. They have been ignored, or old ones used instead."
    exit "${FAKE_UPDATE_RC:-0}"
  fi
  : >"$lists/archive.invalid_debian_dists_testing_main_binary-amd64_Packages"
  echo "Get:1 http://archive.invalid/debian testing/main amd64 Packages [1 kB]"
  echo "Fetched 1 kB in 0s (1 kB/s)"
  exit 0;;
*" download "*)
  for pkg; do
    case $pkg in -*|download) continue;; esac
    echo "partial" >"${pkg}_1.0_amd64.deb"
    if [ "$FAKE_NET" != up ]; then
      echo "E: Failed to fetch http://archive.invalid/debian/pool/${pkg}_1.0_amd64.deb"
      exit 100
    fi
    echo "Get:1 http://archive.invalid/debian testing/main amd64 $pkg amd64 1.0 [1 kB]"
  done
  exit 0;;
esac
exit 0
"""

FAKE_APT_CACHE = r"""
lists=$(sed -n 's/^Dir::State::Lists "\(.*\)";$/\1/p' "$APT_CONFIG")
candidate="(none)"
ls "$lists"/*_Packages >/dev/null 2>&1 && candidate=1.0
shift  # policy
for pkg; do printf '%s:\n  Installed: (none)\n  Candidate: %s\n' "$pkg" "$candidate"; done
"""


@pytest.fixture
def provision(tmp_path, fake_bin, path_without, run):
    """provision(net, **env): one run of the script into a scratch prefix."""
    fake_bin("apt-get", FAKE_APT_GET)
    fake_bin("apt-cache", FAKE_APT_CACHE)
    fake_bin("dpkg", 'mkdir -p "$3"\n')  # unpacks nothing: the run stops after unpacking
    path = f"{fake_bin.dir}:{path_without('python3.14', 'python3.15')}"
    log = tmp_path / "apt.log"
    prefix = tmp_path / "toolchain"

    def go(net, **env):
        log.write_text("")
        env.setdefault("PYVER", "3.14")  # make test PYVER=3.15 exports its own
        r = run(["bash", PROVISION, prefix], path, FAKE_NET=net, FAKE_LOG=log, PYTHON="", **env)
        if "found no Debian archive URI" in r.stderr:
            pytest.skip("this machine's apt sources name no Debian archive")
        r.apt_calls = [line.split()[1] for line in log.read_text().splitlines()]
        return r
    go.prefix = prefix
    return go


@pytest.mark.parametrize("update_rc", [0, 100])
def test_index_that_was_not_fetched_is_reported_and_not_kept(provision, update_rc):
    r = provision("down", FAKE_UPDATE_RC=update_rc)
    assert r.returncode == 1
    assert "could not fetch the package index of Debian testing: no network to the archive?" in r.stderr
    assert "Could not connect to archive.invalid" in r.stderr  # apt's own reason stays visible
    assert "has no package" not in r.stderr
    assert not (provision.prefix / "apt-testing" / ".updated").exists()


# 3.14 keeps the folders it always had; another release has its own, and
# shares only apt's index.
@pytest.mark.parametrize("pyver, folder", [("3.14", "."), ("3.15", "cpython-3.15")])
@pytest.mark.parametrize("leftover", ["failed run", "stamp without index"])
def test_next_run_reads_the_index_again_and_goes_on(provision, leftover, pyver, folder):
    if leftover == "failed run":
        assert provision("down", PYVER=pyver).returncode == 1
    else:  # what a failed run of an earlier version of the script left behind
        (provision.prefix / "apt-testing").mkdir(parents=True)
        (provision.prefix / "apt-testing" / ".updated").touch()

    r = provision("up", PYVER=pyver)
    assert r.apt_calls[:2] == ["update", "download"]
    assert "could not fetch" not in r.stderr and "has no package" not in r.stderr
    assert f"provisioning one into {os.path.normpath(provision.prefix / folder)}\n" in r.stderr
    # Past apt: the fake dpkg unpacked no C library, which is the next thing looked for.
    assert "the unpacked C library has no ld-linux" in r.stderr
    debs = provision.prefix / folder / "debs"
    assert {p.name.split("_")[0] for p in debs.glob("*.deb")} >= set(core(pyver))
    if pyver != "3.14":
        assert not (provision.prefix / "debs").exists()  # 3.14's own stay untouched

    # A read index and whole downloads are kept: the next run fetches nothing.
    again = provision("up", PYVER=pyver)
    assert again.apt_calls == []
    assert "the unpacked C library has no ld-linux" in again.stderr


def test_interrupted_download_leaves_no_package_and_retries_with_a_fresh_index(provision):
    r = provision("drop")
    assert r.returncode == 1
    assert r.apt_calls == ["update", "download", "update", "download"]
    assert "could not download some of these packages" in r.stderr
    assert "Failed to fetch" in r.stderr
    assert list((provision.prefix / "debs").glob("**/*.deb")) == []


def test_a_release_not_built_for_is_refused(provision):
    r = provision("up", PYVER="3.13")
    assert r.returncode == 1
    assert "PYVER=3.13: the releases built for are 3.14 and 3.15" in r.stderr
    assert r.apt_calls == []
