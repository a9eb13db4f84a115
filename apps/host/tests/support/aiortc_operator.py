#!/usr/bin/python3
# An operator on aiortc, an independent WebRTC peer, for a whole session
# with the real host: it receives the video, sends pointer moves on zel-ctl
# every 16 ms, and meanwhile closes zel-bulk and opens a new one as soon as
# the old one reads closed, cycle after cycle. Each new channel must open
# and stay open; one closed at once is the fault.
#
# argv[1]: the test's page server ("http://host:port/"), where the offer is
# posted (the answer comes back) and the result at the end; argv[2]: the
# number of cycles. With ZEL_SCTP_LINK_TRACE set, aiortc's own SCTP log
# (every chunk both ways) goes to stderr, or to the file ZEL_AIORTC_LOG
# names.

import asyncio
import json
import logging
import os
import sys
import urllib.request

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

STEP_TIMEOUT = 20.0
# How long a new channel must stay open before it is closed again.
HOLD = 0.05


def post(url, body):
    request = urllib.request.Request(url, data=body.encode(), method="POST")
    with urllib.request.urlopen(request, timeout=120) as reply:
        return reply.read().decode()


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


async def main():
    base, cycles = sys.argv[1].rstrip("/"), int(sys.argv[2])
    if os.environ.get("ZEL_SCTP_LINK_TRACE"):
        logging.basicConfig(filename=os.environ.get("ZEL_AIORTC_LOG"), level=logging.DEBUG,
                            format="%(relativeCreated)9.1f %(name)s %(message)s")
    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.addTransceiver("video", direction="recvonly")
    ctl = pc.createDataChannel("zel-ctl")
    bulk = pc.createDataChannel("zel-bulk")
    frames = [0]

    async def count(track):
        while True:
            try:
                await track.recv()
            except Exception:
                return
            frames[0] += 1

    pc.on("track", lambda track: asyncio.ensure_future(count(track)))
    await pc.setLocalDescription(await pc.createOffer())
    answer = await loop.run_in_executor(None, post, base + "/offer", pc.localDescription.sdp)
    await pc.setRemoteDescription(RTCSessionDescription(answer, "answer"))

    result = {"cycles": 0, "failed_at": None, "reason": None,
              "frames_before": 0, "frames_after": 0, "moves": 0}
    if await wait_state(ctl, "open") != "open" or await wait_state(bulk, "open") != "open":
        result["reason"] = "the first channels did not open"
    else:
        for _ in range(600):
            if frames[0] > 0:
                break
            await asyncio.sleep(0.05)
        result["frames_before"] = frames[0]

        async def moves():
            seq = 0
            while ctl.readyState == "open":
                seq += 1
                x = 0.25 + 0.05 * (seq % 2)
                ctl.send(json.dumps({"t": "m", "seq": seq, "x": x, "y": 0.75}))
                result["moves"] = seq
                await asyncio.sleep(0.016)

        mover = asyncio.ensure_future(moves())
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
            await asyncio.sleep(HOLD)
            if bulk.readyState != "open":
                result["failed_at"] = cycle
                result["reason"] = "new channel closed at once, " + bulk.readyState
                break
            result["cycles"] = cycle + 1
        mover.cancel()
        # The video still runs, and the last move puts the pointer where
        # the test looks.
        before = frames[0]
        for _ in range(600):
            if frames[0] > before + 5:
                break
            await asyncio.sleep(0.05)
        result["frames_after"] = frames[0]
        if ctl.readyState == "open":
            ctl.send(json.dumps({"t": "m", "seq": result["moves"] + 1, "x": 0.25, "y": 0.75}))
            await asyncio.sleep(0.5)
    await loop.run_in_executor(None, post, base + "/result", json.dumps(result))
    await pc.close()


asyncio.run(main())
