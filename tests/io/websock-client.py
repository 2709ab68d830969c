# A python3-websockets client of the websocket test harness: connects with
# the "binary" subprotocol and runs one scenario given on the command line,
# printing one result line per step.
import asyncio
import sys

import websockets


async def main(port, scenario):
    uri = "ws://127.0.0.1:%s/" % port
    async with websockets.connect(uri, subprotocols=["binary"], max_size=None,
                                  open_timeout=10,
                                  close_timeout=1 if scenario == "flood" else 5) as ws:
        print("protocol", ws.subprotocol)
        if scenario == "echo":
            for size in (1, 125, 126, 10000):
                data = bytes((i * 7) % 256 for i in range(size))
                await ws.send(data)
                got = b""
                while len(got) < size:
                    got += await asyncio.wait_for(ws.recv(), 10)
                print("echo", size, got == data)
            pong = await ws.ping(b"hi")
            await asyncio.wait_for(pong, 10)
            print("pong ok")
        elif scenario == "text":
            await ws.send("text is refused")
            try:
                await asyncio.wait_for(ws.recv(), 10)
            except websockets.exceptions.ConnectionClosed as e:
                print("closed", e.rcvd.code if e.rcvd else None)
        elif scenario == "flood":
            chunk = bytes(65536)
            for _ in range(16):
                await ws.send(chunk)
            await asyncio.sleep(1)
            print("sent", 16 * len(chunk))


asyncio.run(main(sys.argv[1], sys.argv[2]))
