"""The env.init digest pool in a forked child: the parent's threads are not
there, so the child takes its digests on a pool of its own, also those the
parent's pool had not finished when it forked."""
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

# argv[1]: how the child is made ("os.fork" or "multiprocessing"); argv[2]:
# whether the parent's pool is still digesting when it forks. Prints the
# child's digests as the parent would have taken them.
SCRIPT = textwrap.dedent("""
    import json, multiprocessing, os, sys
    from orvanta_train.checkpoint import digest_pool

    how, pending = sys.argv[1], sys.argv[2] == "pending"
    digest_pool._init_digests({"a": 1})
    if pending:
        # Many keys: the pool is still at work when the process forks.
        digest_pool.prime({f"k{i}": i for i in range(64)})

    def child(out):
        taken = digest_pool._init_digests({"b": 2, "a": 1, "k63": 63})
        os.write(out, json.dumps(taken).encode())

    read, write = os.pipe()
    if how == "os.fork":
        pid = os.fork()
        if pid == 0:
            child(write)
            os._exit(0)
        os.waitpid(pid, 0)
    else:
        process = multiprocessing.get_context("fork").Process(target=child, args=(write,))
        process.start()
        process.join()
    os.close(write)
    print(os.read(read, 1 << 16).decode())
    print(json.dumps(digest_pool._init_digests({"b": 2, "a": 1, "k63": 63})))
""")


@pytest.mark.parametrize("pending", ["done", "pending"])
@pytest.mark.parametrize("how", ["os.fork", "multiprocessing"])
def test_a_forked_child_takes_its_digests_as_the_parent_does(how, pending):
    # In a session of its own: a child that waits for good goes with its parent.
    process = subprocess.Popen([sys.executable, "-c", SCRIPT, how, pending], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail("the forked child waited for its digests for good")
    assert process.returncode == 0, err[-3000:]
    child, parent = (json.loads(line) for line in out.splitlines())
    assert child == parent and set(child) == {"a", "b", "k63"}
