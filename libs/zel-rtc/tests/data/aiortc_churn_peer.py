#!/usr/bin/python3
# The operator's side of the channel-churn test, on aiortc: offers zel-ctl
# and zel-bulk, then closes zel-bulk and opens a new one as soon as the old
# one reads closed, again and again. Each new channel must open and carry a
# message there and back; one that closes before that is the fault.
#
# stdin/stdout: "offer <length>" and the SDP out, "answer <length>" and the
# SDP in, one "result <json>" line out at the end. argv[1]: the number of
# cycles. With
# ZEL_SCTP_LINK_TRACE set, aiortc's own SCTP log (every chunk both ways)
# goes to stderr.

import asyncio
import json
import logging
import os
import sys

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

STEP_TIMEOUT = 10.0


def emit(kind, text):
    data = text.encode()
    sys.stdout.buffer.write(f"{kind} {len(data)}\n".encode() + data)
    sys.stdout.flush()


def read_answer():
    kind, length = sys.stdin.buffer.readline().split()
    assert kind == b"answer"
    return sys.stdin.buffer.read(int(length)).decode()


async def wait_state(channel, want):
    """Waits for `want` ('open' or 'closed'); gives the state it ended in."""
    if channel.readyState == want:
        return want
    done = asyncio.get_running_loop().create_future()

    def on(state):
        if not done.done():
            done.set_result(state)

    channel.on("open", lambda: on("open"))
    channel.on("close", lambda: on("closed"))
    try:
        return await asyncio.wait_for(done, STEP_TIMEOUT)
    except asyncio.TimeoutError:
        return "timeout in " + channel.readyState


async def echo(channel, payload):
    """Sends `payload` and waits for it back; gives what happened instead."""
    got = asyncio.get_running_loop().create_future()

    def on_message(m):
        if not got.done():
            got.set_result(m)

    def on_close():
        if not got.done():
            got.set_result(None)

    channel.on("message", on_message)
    channel.on("close", on_close)
    if channel.readyState != "open":
        return "closed at once, " + channel.readyState
    channel.send(payload)
    try:
        m = await asyncio.wait_for(got, STEP_TIMEOUT)
    except asyncio.TimeoutError:
        return "no echo in " + channel.readyState
    if m is None:
        return "closed before its echo"
    if m != payload:
        return "echo differs"
    return None


async def main():
    cycles = int(sys.argv[1])
    if os.environ.get("ZEL_SCTP_LINK_TRACE"):
        logging.basicConfig(stream=sys.stderr, level=logging.DEBUG,
                            format="%(relativeCreated)9.1f %(name)s %(message)s")
    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    ctl = pc.createDataChannel("zel-ctl")
    bulk = pc.createDataChannel("zel-bulk")
    await pc.setLocalDescription(await pc.createOffer())
    emit("offer", pc.localDescription.sdp)
    answer = await loop.run_in_executor(None, read_answer)
    await pc.setRemoteDescription(RTCSessionDescription(answer, "answer"))

    result = {"cycles": 0, "failed_at": None, "reason": None, "streams": []}
    if await wait_state(ctl, "open") != "open" or await wait_state(bulk, "open") != "open":
        result["reason"] = "the first channels did not open"
        emit("result", json.dumps(result))
        await pc.close()
        return
    for cycle in range(cycles):
        bulk.close()
        state = await wait_state(bulk, "closed")
        if state != "closed":
            result["failed_at"], result["reason"] = cycle, "old channel: " + state
            break
        bulk = pc.createDataChannel("zel-bulk")
        state = await wait_state(bulk, "open")
        if state != "open":
            result["failed_at"], result["reason"] = cycle, "new channel: " + state
            break
        if len(result["streams"]) < 8:
            result["streams"].append(bulk.id)
        failed = await echo(bulk, bytes([2]) + cycle.to_bytes(4, "big"))
        if failed:
            result["failed_at"], result["reason"] = cycle, "new channel: " + failed
            break
        result["cycles"] = cycle + 1
    emit("result", json.dumps(result))
    await pc.close()


asyncio.run(main())
