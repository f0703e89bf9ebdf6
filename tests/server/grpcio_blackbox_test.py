#!/usr/bin/env python3
"""The server program in gRPC mode against Python's grpcio client, the
reference implementation of the protocol: started with a configuration of
its own, spoken to over h2c by prior knowledge, stopped with SIGTERM.

Usage: grpcio_blackbox_test.py SERVER_BINARY PROTOC SERVICE_PROTO

The messages come from protoc --python_out, compiled into a temporary
directory; the calls go through grpcio's generic multi-callables with the
messages' own serializers, so no stub generator is needed.
"""

import hashlib
import importlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

try:
    import grpc
except ImportError as e:  # the test set installs python3-grpcio (scripts/setup test)
    sys.exit(f"grpcio_blackbox_test: python3-grpcio is not installed for {sys.executable}: {e}")

SERVER, PROTOC, PROTO = sys.argv[1:4]
KEY = "py-secret-key"
pb = None  # service_pb2, compiled in setUpModule


def setUpModule():
    global pb, _proto_dir
    _proto_dir = tempfile.mkdtemp(prefix="brindlow-grpcio-")
    subprocess.run([PROTOC, "-I", os.path.dirname(PROTO), "--python_out", _proto_dir, PROTO], check=True)
    sys.path.insert(0, _proto_dir)
    pb = importlib.import_module("service_pb2")


def tearDownModule():
    shutil.rmtree(_proto_dir, ignore_errors=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """The program, started on a free port with its files under a temporary
    directory."""

    def __init__(self, extra=""):
        self.dir = tempfile.mkdtemp(prefix="brindlow-grpcio-server-")
        self.port = free_port()
        config = os.path.join(self.dir, "config.yaml")
        with open(config, "w") as f:
            f.write(
                "server:\n  protocol: grpc\n  rate_limit_rps: 0\n"
                f"grpc:\n  port: \"{self.port}\"\n"
                f"database:\n  snapshot_path: \"{self.dir}/data/snapshot.json\"\n"
                f"  wal_path: \"{self.dir}/data/wal.log\"\n  vector_path: \"{self.dir}/data/vectors\"\n"
                "  vector_store: segment\n" + extra)
        env = {k: v for k, v in os.environ.items() if not k.startswith("VECTOR_DB_")}
        self.log = open(os.path.join(self.dir, "server.log"), "w+")
        self.proc = subprocess.Popen([SERVER, "-config", config], stdout=self.log, stderr=subprocess.STDOUT, env=env)
        self.channel = grpc.insecure_channel(f"127.0.0.1:{self.port}")

    def wait_ready(self):
        # Until Health answers: the state, however long a busy machine takes.
        # The port first, so that the channel meets no refusal to back off
        # from.
        for _ in range(600):
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        for _ in range(600):
            if self.proc.poll() is not None:
                return False
            try:
                if call(self.channel, "VectorService", "Health", pb.HealthRequest(), pb.HealthResponse,
                        timeout=1).status == "ok":
                    return True
            except grpc.RpcError:
                time.sleep(0.05)
        return False

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        self.channel.close()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def method(service, name):
    return f"/brindlow.{service}/{name}"


def call(channel, service, name, request, response_type, timeout=20, metadata=None):
    rpc = channel.unary_unary(method(service, name), request_serializer=lambda m: m.SerializeToString(),
                              response_deserializer=response_type.FromString)
    return rpc(request, timeout=timeout, metadata=metadata)


def snapshot_manifest(segment_id, payload):
    return pb.SnapshotManifest(segment_id=segment_id, first_id=1, last_id=1, nodes=1, dimension=3, metric="l2", m=8,
                               ef_construction=32, payload_bytes=len(payload),
                               payload_sha256=hashlib.sha256(payload).hexdigest())


def vector(id, values, f32=False):
    v = pb.Vector(id=id)
    if f32:
        v.values_f32.extend(values)
    else:
        v.values.extend(values)
    return v


class GRPCIOTest(unittest.TestCase):
    def setUp(self):
        self.started = time.monotonic()
        self.server = Server()
        self.assertTrue(self.server.wait_ready(), self.server.output())
        self.ch = self.server.channel

    def tearDown(self):
        self.server.stop()

    def expect_code(self, code, fn, message=None):
        with self.assertRaises(grpc.RpcError) as caught:
            fn()
        self.assertEqual(caught.exception.code(), code, caught.exception.details())
        if message is not None:
            self.assertEqual(caught.exception.details(), message)

    def test_unary_methods(self):
        ok = call(self.ch, "VectorService", "AddVector", pb.AddVectorRequest(id="a", values=[1, 0, 0]),
                  pb.AddVectorResponse)
        self.assertTrue(ok.success)
        batch = pb.AddVectorsBatchRequest(vectors=[vector("b", [0, 1, 0], f32=True), vector("c", [0, 0, 1], True)])
        self.assertTrue(call(self.ch, "VectorService", "AddVectorsBatch", batch, pb.AddVectorsBatchResponse).success)
        got = call(self.ch, "VectorService", "GetVector", pb.GetVectorRequest(id="a"), pb.GetVectorResponse)
        self.assertEqual((got.vector.id, list(got.vector.values)), ("a", [1, 0, 0]))
        found = call(self.ch, "VectorService", "Search", pb.SearchRequest(values=[0.9, 0.1, 0], top_k=2),
                     pb.SearchResponse)
        self.assertEqual([r.id for r in found.results], ["a", "b"])
        page = call(self.ch, "VectorService", "ListVectors", pb.ListVectorsRequest(limit=2), pb.ListVectorsResponse)
        self.assertEqual([v.id for v in page.vectors], ["a", "b"])
        rest = call(self.ch, "VectorService", "ListVectors",
                    pb.ListVectorsRequest(limit=2, cursor=page.next_cursor), pb.ListVectorsResponse)
        self.assertEqual(([v.id for v in rest.vectors], rest.next_cursor), (["c"], ""))
        self.assertTrue(call(self.ch, "VectorService", "DeleteVector", pb.DeleteVectorRequest(id="c"),
                             pb.DeleteVectorResponse).success)
        count = call(self.ch, "DataPlaneTransfer", "GetVectorCount", pb.GetVectorCountRequest(),
                     pb.GetVectorCountResponse)
        self.assertEqual(count.count, 2)

    def test_refusals(self):
        self.expect_code(grpc.StatusCode.NOT_FOUND,
                         lambda: call(self.ch, "VectorService", "GetVector", pb.GetVectorRequest(id="none"),
                                      pb.GetVectorResponse))
        self.expect_code(grpc.StatusCode.INVALID_ARGUMENT,
                         lambda: call(self.ch, "VectorService", "Search", pb.SearchRequest(values=[1], top_k=0),
                                      pb.SearchResponse))
        self.expect_code(grpc.StatusCode.UNAVAILABLE,
                         lambda: call(self.ch, "ClusterControl", "Campaign", pb.CampaignRequest(),
                                      pb.CampaignResponse), "cluster control plane is disabled")
        # The status message is percent-encoded on the wire and comes back
        # whole, whatever bytes it holds.
        self.expect_code(grpc.StatusCode.UNIMPLEMENTED,
                         lambda: call(self.ch, "VectorService", "Nothing%20at%25all", pb.HealthRequest(),
                                      pb.HealthResponse),
                         "unknown method Nothing%20at%25all for service brindlow.VectorService")
        # A request past 4 MiB is refused, and the connection serves on.
        self.expect_code(grpc.StatusCode.RESOURCE_EXHAUSTED,
                         lambda: call(self.ch, "VectorService", "AddVector",
                                      pb.AddVectorRequest(id="x" * (5 << 20), values=[1]), pb.AddVectorResponse))
        self.assertEqual(call(self.ch, "VectorService", "Health", pb.HealthRequest(), pb.HealthResponse).status, "ok")

    def test_compressed_requests_are_refused(self):
        compressed = grpc.insecure_channel(f"127.0.0.1:{self.server.port}", compression=grpc.Compression.Gzip)
        try:
            self.expect_code(grpc.StatusCode.UNIMPLEMENTED,
                             lambda: call(compressed, "VectorService", "Health", pb.HealthRequest(),
                                          pb.HealthResponse))
        finally:
            compressed.close()

    def test_streams(self):
        for i in range(3):
            call(self.ch, "VectorService", "AddVector", pb.AddVectorRequest(id=f"v{i}", values=[i, 1, 0]),
                 pb.AddVectorResponse)
        # A server stream: the delta log, one mutation a message.
        replay = self.ch.unary_stream(method("DataPlaneTransfer", "ReplayDeltas"),
                                      request_serializer=lambda m: m.SerializeToString(),
                                      response_deserializer=pb.DeltaMutation.FromString)
        ids = [m.vector_id for m in replay(pb.ReplayDeltasRequest(after_offset=0), timeout=20)]
        self.assertEqual(ids, ["v0", "v1", "v2"])
        # A client stream: a snapshot staged from its chunks.
        payload = os.urandom(300000)
        manifest = snapshot_manifest("py-1", payload)
        upload = self.ch.stream_unary(method("DataPlaneTransfer", "UploadPrebuiltSnapshot"),
                                      request_serializer=lambda m: m.SerializeToString(),
                                      response_deserializer=pb.UploadPrebuiltSnapshotResponse.FromString)
        messages = [pb.UploadPrebuiltSnapshotRequest(manifest=manifest)]
        messages += [pb.UploadPrebuiltSnapshotRequest(chunk=payload[i:i + 65536])
                     for i in range(0, len(payload), 65536)]
        done = upload(iter(messages), timeout=20)
        self.assertEqual(done.bytes_received, len(payload))
        self.assertTrue(done.artifact_path.endswith("py-1.snapshot"), done.artifact_path)

    def test_deadline(self):
        # A deadline the call cannot meet ends it DEADLINE_EXCEEDED, and
        # the server goes on.
        upload = self.ch.stream_unary(method("DataPlaneTransfer", "UploadPrebuiltSnapshot"),
                                      request_serializer=lambda m: m.SerializeToString(),
                                      response_deserializer=pb.UploadPrebuiltSnapshotResponse.FromString)

        def slow():
            yield pb.UploadPrebuiltSnapshotRequest(manifest=snapshot_manifest("late", b"payload"))
            time.sleep(3)

        self.expect_code(grpc.StatusCode.DEADLINE_EXCEEDED, lambda: upload(slow(), timeout=0.5))
        self.assertEqual(call(self.ch, "VectorService", "Health", pb.HealthRequest(), pb.HealthResponse).status, "ok")


class GRPCIOKeyTest(unittest.TestCase):
    def test_key_guards_every_method_but_health(self):
        server = Server(f"security:\n  auth:\n    enabled: true\n    api_key: \"{KEY}\"\n    grpc_enabled: true\n")
        try:
            self.assertTrue(server.wait_ready(), server.output())
            with self.assertRaises(grpc.RpcError) as caught:
                call(server.channel, "VectorService", "Search", pb.SearchRequest(values=[1], top_k=1),
                     pb.SearchResponse)
            self.assertEqual((caught.exception.code(), caught.exception.details()),
                             (grpc.StatusCode.UNAUTHENTICATED, "unauthorized"))
            for md in ([("x-api-key", KEY)], [("authorization", "Bearer " + KEY)]):
                self.assertTrue(call(server.channel, "VectorService", "AddVector",
                                     pb.AddVectorRequest(id=md[0][0], values=[1]), pb.AddVectorResponse,
                                     metadata=md).success)
        finally:
            server.stop()
        self.assertEqual(server.proc.returncode, 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
