// Hooks for the voice recorder's browser test: a recording with the page's own microphone and
// recorder, stopped when the test says, and what the recorded file holds.
import { VoiceRecorder } from "../../src/tts/cloning/recorder";

const streams: MediaStream[] = [];
const devices = navigator.mediaDevices;
const open = devices.getUserMedia.bind(devices);
// The streams handed out, to tell whether the recorder released them.
devices.getUserMedia = async (constraints) => {
  const stream = await open(constraints);
  streams.push(stream);
  return stream;
};

let recorder: VoiceRecorder | null = null;

const recorderTest = {
  async start(): Promise<string> {
    recorder = new VoiceRecorder();
    try {
      await recorder.start();
      return "recording";
    } catch (error) {
      return (error as { key?: string }).key ?? String(error);
    }
  },
  elapsed: () => recorder?.elapsed ?? 0,
  async stop() {
    recorder!.stop();
    const file = await recorder!.done;
    const bytes = await file.arrayBuffer();
    const audio = new AudioContext();
    const seconds = await audio.decodeAudioData(bytes.slice(0)).then(
      (decoded) => decoded.duration,
      () => 0,
    );
    await audio.close();
    return {
      name: file.name,
      type: file.type,
      head: [...new Uint8Array(bytes.slice(0, 4))],
      seconds,
      tracks: streams.flatMap((s) => s.getTracks()).map((t) => t.readyState),
    };
  },
};

(window as unknown as { recorderTest: typeof recorderTest }).recorderTest = recorderTest;
