"""Runs check_layers on small source trees written to a temporary folder."""

import subprocess
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().with_name("check_layers")

# A tree that follows every arrow; each case adds or replaces a few files.
CLEAN = {
    "core/include/vortan/core/digest.hpp": "#include <array>\n",
    "core/src/merkle/keccak_avx2.hpp": '#include "vortan/core/digest.hpp"\n',
    "core/src/merkle/keccak.cpp": '#include "keccak_avx2.hpp"\n#include "vortan/core/digest.hpp"\n',
    "core/tests/digest_test.cpp": '#include "app/waits.hpp"\n',
    "codec/include/vortan/codec/error.hpp": '#include "vortan/core/digest.hpp"\n',
    "codec/src/aes_gcm.hpp": "#pragma once\n",
    "codec/src/aes_gcm.cpp": '#include "aes_gcm.hpp"\n#include "vortan/codec/error.hpp"\n',
    "node/src/base/error.hpp": '#include "vortan/codec/error.hpp"\n#include "generated_version.hpp"\n',
    "node/src/store/db/pool.hpp": '#include "base/error.hpp"\n',
    "node/src/store/db/error.hpp": "#include <string>\n",
    "node/src/store/db/db.hpp": '#include "store/db/pool.hpp"\n',
    "node/src/store/config/config.hpp": '#include "base/error.hpp"\n',
    "node/src/store/outbox/db.hpp": '#include "store/db/db.hpp"\n',
    "node/src/http/client.hpp": '#include "base/error.hpp"\n',
    "node/src/chain/rpc.hpp": '#include "http/client.hpp"\n#include "store/db/db.hpp"\n',
    "node/src/net/endpoint_addr.hpp": '#include "base/error.hpp"\n',
    "node/src/net/relay_protocol/frame.hpp": '#include "base/error.hpp"\n',
    "node/src/net/relays.cpp": '#include "net/relay_protocol/frame.hpp"\n#include "store/outbox/db.hpp"\n',
    "node/src/net/relay_client/connection.cpp": '#include "net/endpoint_addr.hpp"\n',
    "node/src/features/wallet/service.hpp": '#include "features/wallet/keystore.hpp"\n',
    "node/src/features/wallet/keystore.hpp": '#include "chain/rpc.hpp"\n',
    "node/src/features/wallet/adapters/rpc_balance.hpp": '#include "features/wallet/ports.hpp"\n',
    "node/src/features/wallet/ports.hpp": '#include "chain/rpc.hpp"\n',
    "node/src/features/keys/service.cpp": '#include "features/keys/service.hpp"\n',
    "node/src/features/keys/service.hpp": '#include "base/error.hpp"\n',
    "node/src/features/chain_sync/task.cpp": '#include "features/chain_sync/task.hpp"\n',
    "node/src/features/chain_sync/task.hpp": '#include "chain/rpc.hpp"\n',
    "node/src/api/commands/wallet.hpp": '#include "features/wallet/adapters/rpc_balance.hpp"\n',
    "node/src/app/waits.hpp": '#include "api/commands/wallet.hpp"\n',
    "node/tests/waits_test.cpp": '#include "features/wallet/keystore.hpp"\n',
    "desktop/app_context/app_context.hpp": '#include "embedded_assets_data.hpp"\n',
    "desktop/shell/lib.cpp": '#include "app/waits.hpp"\n#include "app_context/app_context.hpp"\n',
    "desktop/tests/app_context_test.cpp": '#include "store/db/db.hpp"\n',
    "tools/relay/server.hpp": '#include "net/relay_protocol/frame.hpp"\n',
    "tools/relay/server.cpp": '#include "server.hpp"\n#include "base/error.hpp"\n',
    "bench/keccak_bench.cpp": '#include "app/waits.hpp"\n',
}

# name, files added to the clean tree, expected exit code, fragments of the expected output lines
CASES = [
    ("clean tree", {}, 0, ["layer check: 32 files, 36 includes, no violations"]),
    ("feature includes app", {
        "node/src/features/chain_sync/task.cpp": '#include "chain/rpc.hpp"\n#include "app/waits.hpp"\n',
    }, 1, ['node/src/features/chain_sync/task.cpp:2: #include "app/waits.hpp": '
           'features/chain_sync may not include app']),
    ("net includes app", {
        "node/src/net/relays.cpp": '#include "app/waits.hpp"\n',
    }, 1, ['node/src/net/relays.cpp:1: #include "app/waits.hpp": net may not include app']),
    ("relay client includes app", {
        "node/src/net/relay_client/connection.cpp": '#include <string>\n\n#include "app/waits.hpp"\n',
    }, 1, ['node/src/net/relay_client/connection.cpp:3: #include "app/waits.hpp": net may not include app']),
    ("base includes store/db, which includes base", {
        "node/src/base/error.hpp": '#include "store/db/error.hpp"\n',
    }, 1, ['node/src/base/error.hpp:1: #include "store/db/error.hpp": base may not include store/db',
           'node/src/store/db/pool.hpp:1: #include "base/error.hpp": folder cycle: '
           'node/src/base -> node/src/store/db -> node/src/base']),
    ("sql layer includes the config file", {
        "node/src/store/db/db.hpp": '#include "store/config/config.hpp"\n',
    }, 1, ['node/src/store/db/db.hpp:1: #include "store/config/config.hpp": '
           'store/db may not include store/config']),
    ("feature includes another feature's internals", {
        "node/src/features/keys/service.cpp": '#include "features/wallet/keystore.hpp"\n',
    }, 1, ['node/src/features/keys/service.cpp:1: #include "features/wallet/keystore.hpp": features/keys may '
           'include features/wallet only through its service.hpp, ports.hpp or types.hpp']),
    ("feature includes another feature's adapter", {
        "node/src/features/keys/service.cpp": '#include "features/wallet/adapters/rpc_balance.hpp"\n',
    }, 1, ['node/src/features/keys/service.cpp:1: #include "features/wallet/adapters/rpc_balance.hpp": '
           'features/keys may include features/wallet only through']),
    ("feature includes another feature's service", {
        "node/src/features/keys/service.cpp": '#include "features/wallet/service.hpp"\n',
    }, 0, ["no violations"]),
    ("relay protocol includes the rest of net", {
        "node/src/net/relay_protocol/frame.hpp": '#include "net/endpoint_addr.hpp"\n',
    }, 1, ['node/src/net/relay_protocol/frame.hpp:1: #include "net/endpoint_addr.hpp": '
           'net/relay_protocol may not include net',
           'folder cycle: node/src/net -> node/src/net/relay_protocol -> node/src/net']),
    ("relay server includes the store", {
        "tools/relay/server.cpp": '#include "server.hpp"\n#include "store/db/pool.hpp"\n',
    }, 1, ['tools/relay/server.cpp:2: #include "store/db/pool.hpp": tools/relay may not include store/db']),
    ("two folders of one layer include each other", {
        "node/src/base/a/x.hpp": '#include "base/b/y.hpp"\n',
        "node/src/base/a/z.hpp": "#pragma once\n",
        "node/src/base/b/y.hpp": '#include "base/a/z.hpp"\n',
    }, 1, ['node/src/base/b/y.hpp:1: #include "base/a/z.hpp": folder cycle: '
           'node/src/base/a -> node/src/base/b -> node/src/base/a']),
    ("folder outside every layer", {
        "node/src/shared/hex.hpp": '#include "app/waits.hpp"\n',
    }, 1, ["node/src/shared/hex.hpp: belongs to no layer"]),
]


def write_tree(root, files):
    for name, text in files.items():
        path = Path(root, name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        for name, files, code, fragments in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**CLEAN, **files})
                run = subprocess.run([SCRIPT, "--root", root], capture_output=True, text=True)
                lines = run.stdout.splitlines()
                self.assertEqual(run.returncode, code, run.stdout + run.stderr)
                self.assertEqual(len(lines), len(fragments), run.stdout)
                for fragment in fragments:
                    self.assertTrue(any(fragment in line for line in lines), f"{fragment!r} missing")


if __name__ == "__main__":
    unittest.main()
