"""What is the PostgreSQL store's own: one line for each fault, many writers, a server restarted mid-build."""

import contextlib
import json
import os
import subprocess
import sys
import time

import pytest

from conftest import write_corpus
from testsupport.standins import write_child_packages
from tarvex.postgres_store import SCHEMA_VERSION, PostgresStore
from tarvex.stores import open_store
from tarvex.vector_store import StoreDamaged, StoreUnavailable

MODEL = "stand-in/model"


def refused(url, tmp_path):
    with pytest.raises(StoreUnavailable) as caught:
        open_store(url, tmp_path).close()
    message = str(caught.value)
    assert "\n" not in message and "Traceback" not in message
    return message


def test_each_fault_is_one_line_that_never_shows_the_password(postgres, postgres_url, tmp_path):
    from testsupport.postgres_server import postgres_server

    free = postgres.url().replace(f":{postgres.port}/", ":1/")
    assert "Connection refused" in refused(free, tmp_path) or "connect" in refused(free, tmp_path)
    assert 'database "no_such_database" does not exist' in refused(postgres.url("no_such_database"), tmp_path)
    with postgres_server(password="s3cret-pw") as guarded:
        message = refused(guarded.url(password="wrong-pw"), tmp_path)
        assert "password authentication failed" in message and "wrong-pw" not in message
        assert "postgresql://tarvex:***@127.0.0.1" in message
        PostgresStore(guarded.url(password="s3cret-pw")).close()  # the right one connects
    # A user who may not create the extension, in a database without it.
    postgres.psql("CREATE ROLE reader LOGIN", database="postgres")
    postgres.psql("CREATE DATABASE bare OWNER reader", database="postgres")
    try:
        assert "run CREATE EXTENSION vector as a superuser" in refused(
            postgres.url("bare", user="reader"), tmp_path)
    finally:
        postgres.psql("DROP DATABASE bare WITH (FORCE)", database="postgres")
        postgres.psql("DROP ROLE reader", database="postgres")
    store = PostgresStore(postgres_url)
    store.identity(("m", "d", "b"), 8)
    with pytest.raises(StoreDamaged) as damaged:
        store.identity(("m", "d", "b"), 9)  # a model of another width under the same identity
    with pytest.raises(StoreUnavailable, match="never rebuilt by one client"):
        store.recover(damaged.value)
    store.close()
    database = postgres_url.rsplit("/", 1)[1]
    postgres.psql(f"INSERT INTO tarvex_schema VALUES ({SCHEMA_VERSION + 1})", database=database)
    assert f"schema version {SCHEMA_VERSION + 1}, newer than this tarvex knows" in refused(postgres_url, tmp_path)
    assert "ef_search in the store URL" in refused(postgres_url + "?hnsw=1&ef_search=lots", tmp_path)


def child_env(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH" and not k.startswith("TARVEX_")}
    env.update(PYTHONPATH=str(write_child_packages(tmp_path / "packages")), HF_HUB_OFFLINE="1")
    return env


def test_writers_started_at_once_embed_each_text_once(postgres_url, tmp_path, rag):
    corpus = write_corpus(tmp_path / "corpus", {f"{i:03}.txt": f"{i / 1000} text {i}" for i in range(600)})
    env = child_env(tmp_path)
    start = time.time() + 3
    wait = f"import time, sys\nwhile time.time() < {start}: time.sleep(0.001)\n"
    command = [sys.executable, "-c", wait + "from tarvex.cli import main; sys.exit(main(sys.argv[1:]))", "index",
               str(corpus), "--model", MODEL, "--backend", "torch", "--store", postgres_url, "--json"]
    writers = [subprocess.Popen([*command, "--cache-dir", str(tmp_path / f"cache{i}")], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=env) for i in range(4)]
    done = [writer.communicate(timeout=300) for writer in writers]
    assert [writer.returncode for writer in writers] == [0] * 4, done
    figures = [json.loads(out) for out, _ in done]
    assert sum(f["embedded"] for f in figures) == 600  # each text once, by one writer or another
    with contextlib.closing(open_store(postgres_url, tmp_path)) as store:
        assert len(store.files(store.corpus(str(corpus.resolve()), add=False))) == 600


def test_a_server_restarted_mid_build_loses_nothing_committed(postgres, postgres_url, tmp_path, rag, standins):
    """The build goes on through a new connection, or stops with one line; the next run completes it."""
    import tarvex

    corpus = write_corpus(tmp_path / "corpus", {f"{i:03}.txt": f"{i / 1000} text {i}" for i in range(700)})
    restarted = []

    def restart_once(done, total):
        if done and not restarted:
            restarted.append(done)
            postgres.restart()

    embedded = 0
    with tarvex.DescriptionIndex(corpus, MODEL, backend="torch", store=postgres_url, cache_dir=tmp_path) as index:
        try:
            embedded += index.refresh(progress=restart_once).embedded
        except StoreUnavailable as error:
            assert "\n" not in str(error)
    assert restarted
    with tarvex.DescriptionIndex(corpus, MODEL, backend="torch", store=postgres_url, cache_dir=tmp_path) as index:
        stats = index.refresh()
        records = index.rank("1", 0)
    expected = rag.rank_problem_descriptions("1", str(corpus), 0, MODEL)
    assert [r["path"] for r in records] == [r["path"] for r in expected]
    assert embedded + stats.embedded <= 700 + 256  # at most the chunk in flight again


def test_a_searcher_without_the_folder_answers_from_the_store(postgres_url, tmp_path, rag, standins):
    import tarvex

    corpus = write_corpus(tmp_path / "corpus", {"a.txt": "3 vans", "b/c.txt": "2 nurses", "d.txt": "1 glass",
                                                 "blank.txt": " "})
    with tarvex.DescriptionIndex(corpus, MODEL, backend="torch", store=postgres_url, cache_dir=tmp_path) as writer:
        writer.refresh()
        expected = writer.rank_with_sources("1", 0)
    elsewhere = tmp_path / "elsewhere"  # the same name on a machine without the folder
    with tarvex.DescriptionIndex(elsewhere, MODEL, backend="torch", store=postgres_url, cache_dir=tmp_path,
                                 corpus_name=str(corpus.resolve())) as searcher:
        assert searcher.from_store
        found = searcher.rank_with_sources("1", 0)
        assert [(r["score"], r["preview"], r["real_path"]) for r in found] == [
            (r["score"], r["preview"], r["real_path"]) for r in expected]
        assert [r["path"] for r in found] == [str(elsewhere / os.path.relpath(r["path"], corpus)) for r in expected]
        assert searcher.read(str(elsewhere / "b" / "c.txt")) == "2 nurses"
        with pytest.raises(KeyError):
            searcher.read(str(elsewhere / "blank.txt"))
    with pytest.raises(FileNotFoundError, match="holds no corpus named"):
        tarvex.DescriptionIndex(tmp_path / "nowhere", MODEL, backend="torch", store=postgres_url,
                                cache_dir=tmp_path).refresh()


@pytest.mark.slow
def test_both_stores_give_the_same_records_for_the_real_model(postgres_url, tmp_path):
    """2,000 generated descriptions and 20 queries, the real model (onnx): the PostgreSQL store's
    records are the SQLite store's, and so are the shipped corpus's."""
    import random

    import tarvex
    from tarvex._defaults import default_corpus
    from tarvex.embedding import DEFAULT_MODEL
    from tarvex.stores import default_store

    sentences = [s.strip() + "." for path in sorted(default_corpus().rglob("*.txt"))
                 for s in path.read_text().replace("\n", " ").split(".") if s.strip()]
    rnd = random.Random(7)
    corpus = write_corpus(tmp_path / "generated", {f"{k // 100:02}/d{k:04}.txt": f"Variant {k}. " + " ".join(
        rnd.sample(sentences, rnd.randint(4, 9))) for k in range(2000)})
    queries = [" ".join(rnd.sample(sentences, 2)) for _ in range(20)]
    for folder in (default_corpus(), corpus):
        with tarvex.DescriptionIndex(folder, DEFAULT_MODEL, backend="onnx", cache_dir=tmp_path) as local:
            local.refresh()
            identity = local._identity()
            # The same vectors for the shared store, so that it embeds nothing and only the ranking differs.
            sqlite, shared = default_store(tmp_path), open_store(postgres_url, tmp_path)
            try:
                hashes = [row.text_hash for row in local._ranking.rows()]
                shared_identity = shared.identity(local._embedder.identity, local._embedder.dimension)
                shared.add_vectors(shared_identity, list(sqlite.vectors(identity, hashes).vectors.items()),
                                   unit_length=True, truncated={})
            finally:
                sqlite.close()
                shared.close()
            with tarvex.DescriptionIndex(folder, DEFAULT_MODEL, backend="onnx", cache_dir=tmp_path,
                                         store=postgres_url) as team:
                assert team.refresh().embedded == 0
                for query in queries:
                    for top_k in (10, 0):
                        assert team.rank(query, top_k) == local.rank(query, top_k, refresh=False)


def test_claimed_texts_are_skipped_by_other_writers_until_released_or_waited_for(postgres_url):
    import threading

    first, second = PostgresStore(postgres_url), PostgresStore(postgres_url)
    hashes = [bytes([i]) * 32 for i in range(4)]
    try:
        with first.claimed(7, hashes[:2]) as mine:
            assert mine == set(hashes[:2])
            with second.claimed(7, hashes) as theirs, second.claimed(8, hashes) as other_identity:
                assert theirs == set(hashes[2:]) and other_identity == set(hashes)
        with second.claimed(7, hashes) as theirs:
            assert theirs == set(hashes)
        # A writer that waits gets a claim once its holder lets go (here: its connection ends).
        with first.claimed(7, hashes[:1]) as mine:
            assert mine == set(hashes[:1])
            threading.Timer(0.3, first.close).start()
            started = time.monotonic()
            with second.claimed(7, hashes, wait_s=10.0) as theirs:
                assert theirs == set(hashes) and time.monotonic() - started >= 0.25
    finally:
        first.close()
        second.close()
