// Runs before every browser test file: gives the file an X display and a session bus of its own,
// so that files can run side by side. A window manager, real pointer events, the tray, MPRIS names
// and the accessibility bus then belong to one file's application only.
import { spawn, type ChildProcess } from "node:child_process";
import { afterAll } from "vitest";

// Resolves with the first line `stream` yields; rejects if the process ends first.
function firstLine(child: ChildProcess, stream: NodeJS.ReadableStream, what: string): Promise<string> {
  return new Promise((resolve, reject) => {
    let text = "";
    let errors = "";
    child.stderr?.on("data", (chunk: Buffer) => (errors += chunk.toString()));
    stream.on("data", (chunk: Buffer) => {
      text += chunk.toString();
      const end = text.indexOf("\n");
      if (end >= 0) resolve(text.slice(0, end).trim());
    });
    child.once("exit", (code) => reject(new Error(`${what} ended (${code}) before it was ready: ${errors}`)));
    child.once("error", reject);
  });
}

// Ends the process group `child` leads (the bus takes the services it started along).
function ended(child: ChildProcess): Promise<void> {
  const signal = (name: NodeJS.Signals) => {
    try {
      process.kill(-child.pid!, name);
    } catch {
      // Gone already.
    }
  };
  if (child.exitCode !== null || child.signalCode !== null) {
    signal("SIGTERM");
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    child.once("exit", () => resolve());
    signal("SIGTERM");
    setTimeout(() => signal("SIGKILL"), 5_000).unref();
  });
}

if (!process.env.QV_SHARED_DISPLAY) {
  // -displayfd: the server picks a free display number and writes it on fd 3 once it listens.
  const display = spawn(
    "Xvfb",
    ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"],
    { stdio: ["ignore", "ignore", "pipe", "pipe"], detached: true },
  );
  const number = await firstLine(display, display.stdio[3] as NodeJS.ReadableStream, "Xvfb");
  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=3"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
    detached: true,
  });
  const address = await firstLine(bus, bus.stdio[3] as NodeJS.ReadableStream, "dbus-daemon");
  process.env.DISPLAY = `:${number}`;
  process.env.DBUS_SESSION_BUS_ADDRESS = address;
  afterAll(async () => {
    await Promise.all([ended(bus), ended(display)]);
  });
}
