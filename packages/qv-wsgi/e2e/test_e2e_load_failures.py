"""What start-up and --doctor say when the application cannot be imported:
a module the application imports that the interpreter in use lacks names
that interpreter (path, version, how it was chosen) and VELK_PYTHON; a module
that is not found says where the import looked."""
import json
import os

import pytest

from qvserve_e2e import APPS, PYTHON, free_port, looked_for, python_version, qv_env, run_qvserve

MISSING = "qv_absent_dependency"


def _serve(args, env, cwd=None):
    return run_qvserve(["--host", "127.0.0.1", "--port", str(free_port()), *args], env=env,
                       cwd=cwd)


def _doctor_check(args, env, cwd=None):
    status, out = run_qvserve(["--doctor", *args], env=env, cwd=cwd)
    report = json.loads(out)
    return status, {c["name"]: c for c in report["checks"]}["application"]


@pytest.fixture(params=["VELK_PYTHON", "PATH"])
def chosen(request, tmp_path):
    """(environment, the interpreter's path, how the message describes it):
    set by VELK_PYTHON, or the first python3 on PATH with VELK_PYTHON unset,
    as with a pyenv or system python3 ahead of the one holding the packages."""
    version = python_version()
    if request.param == "VELK_PYTHON":
        return qv_env(), PYTHON, f"CPython {version}, from VELK_PYTHON"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "python3").symlink_to(PYTHON)
    env = qv_env(VELK_PYTHON=None, PATH=f"{bin_dir}:{os.environ['PATH']}")
    # Outside its prefix, the interpreter's prefix is named too.
    return env, str(bin_dir / "python3"), f"CPython {version} in /usr, the first python3 on PATH"


@pytest.mark.parametrize("args,served", [
    (["needs_absent_dep"], "needs_absent_dep:application"),
    (["--mount", "/=plain_app", "--mount", "/x=needs_absent_dep:application"],
     "/=plain_app:application,/x=needs_absent_dep:application"),
])
def test_a_missing_dependency_names_the_interpreter_and_velk_python(chosen, args, served):
    env, exe, words = chosen
    advice = (f"the interpreter in use, {exe} ({words}), has no module '{MISSING}'; set "
              f"VELK_PYTHON to a python3 that has it (a virtualenv's bin/python3, for instance)")
    args = ["--app-dir", str(APPS), *args]
    status, out = _serve(args, env)
    assert status == 1
    text = out.decode()
    first, *_, traceback_end, last = text.splitlines()
    assert first == (f"qvserve: could not load {served} from {APPS}: ModuleNotFoundError: "
                     f"No module named '{MISSING}'")
    assert "Traceback (most recent call last)" in text and "\n\n" not in text
    assert traceback_end == f"ModuleNotFoundError: No module named '{MISSING}'"
    assert last == "qvserve: " + advice
    assert "--app-dir" not in text

    status, check = _doctor_check(args, env)
    assert status == 1
    assert check["detail"] == text[len("qvserve: "):-1].replace("\nqvserve: ", "\n")
    assert check["fix"] == (f"set VELK_PYTHON to a python3 that has the module '{MISSING}' (a "
                            f"virtualenv's bin/python3, for instance), or install it for {exe}")


@pytest.mark.parametrize("app_dir,cwd,spec,text", [
    (str(APPS), None, "no_such_module:application",
     "No module named 'no_such_module'" + looked_for("no_such_module")),
    # A relative --app-dir is named as the directory it resolved to.
    ("apps", str(APPS.parent), "no_such_module:application",
     "No module named 'no_such_module'" + looked_for("no_such_module")),
    (str(APPS), None, "pkgmain.absent:app",
     f"No module named 'pkgmain.absent'; looked for absent.py and absent/ in {APPS}/pkgmain "
     "(the package pkgmain)"),
    # Nothing was searched: Python's own words say why.
    (str(APPS), None, "plain_app.absent:app",
     "No module named 'plain_app.absent'; 'plain_app' is not a package"),
], ids=["absolute app dir", "relative app dir", "in a package", "under a plain module"])
def test_a_module_not_found_says_where_it_looked(app_dir, cwd, spec, text):
    args = ["--app-dir", app_dir, spec]
    message = f"could not load {spec} from {app_dir}: {text}"
    status, out = _serve(args, qv_env(), cwd=cwd)
    assert (status, out.decode()) == (1, f"qvserve: {message}\n")
    status, check = _doctor_check(args, qv_env(), cwd=cwd)
    assert (status, check["detail"]) == (1, message)
    assert check["fix"].startswith("check --app-dir and the MODULE[:ATTR] spec")
