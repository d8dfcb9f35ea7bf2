"""A working folder of a test run's own.

CTest runs tests side by side (`ctest -j`): two tests, or two runs of one
test, that wrote into one folder under fixed names could read each other's
files. So every script-driven test works in a fresh folder made below the one
its command line names, removed when the script ends (set TEST_KEEP_WORK=1 to
keep it for a look after a failure).
"""
import atexit
import os
import shutil
import tempfile


def fresh_work(parent, name):
    parent = os.path.abspath(parent)
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix=name + "_", dir=parent)
    if not os.environ.get("TEST_KEEP_WORK"):
        atexit.register(shutil.rmtree, work, True)
    return work
