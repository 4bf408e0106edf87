// The account service's multi-role calls for the browser tests, mounted on the account stand-in.
// A book's analysis is a state machine: none until it is enabled, then "QUEUED", then "PROCESSING"
// (its phase changing once), then "SUCCESS", one step per status asked; a usable analysis has a
// smart cast and the custom casts created here; conversions wrap the text in a voice element of
// the selected cast's first voice and are recorded.
import type { IncomingMessage, ServerResponse } from "node:http";

export interface MultiRoleServiceOptions {
  contentResourceId?: string;
  /** Status asks that stay in the running states before the analysis succeeds. */
  runningAsks?: number;
  /** The smart cast's voice (engine id) and the characters. */
  voiceEngine: string;
  characters?: { characterId: string; name: string; classicLines?: string; [bound: string]: unknown }[];
}

export function createMultiRoleService(options: MultiRoleServiceOptions) {
  const contentResourceId = options.contentResourceId ?? "cr-1";
  const runningAsks = options.runningAsks ?? 6;
  let asks = -1;
  let selected = { selectedType: "SMART", selectedId: "smart-1" };
  const customPlans: Record<string, unknown>[] = [];
  const enables: Record<string, unknown>[] = [];
  const conversions: Record<string, unknown>[] = [];
  const creates: Record<string, unknown>[] = [];
  const selections: Record<string, unknown>[] = [];
  const characters = options.characters ?? [
    { characterId: "c1", name: "林", classicLines: "今天下雨了。" },
    { characterId: "c2", name: "吴", classicLines: "我们回家吧。" },
  ];
  const script = (text: string) => ({
    text,
    voiceEngine: options.voiceEngine,
    voiceId: "1",
    voiceType: "PUBLIC",
  });
  const smartPlan = {
    planId: "smart-1",
    planType: "SMART",
    planName: "Smart",
    previewScripts: [script("你好。")],
  };

  const status = () => {
    if (asks < 0) return { contentResourceId, sharedParseStatus: "" };
    asks += 1;
    if (asks <= runningAsks / 2)
      return { contentResourceId, sharedParseStatus: "QUEUED", progress: { phase: "queue", percent: 0 } };
    if (asks <= runningAsks)
      return {
        contentResourceId,
        sharedParseStatus: "PROCESSING",
        progress: { phase: "roles", percent: 40, estimatedRemainingSeconds: 90 },
      };
    return { contentResourceId, sharedParseStatus: "SUCCESS" };
  };
  const json = (response: ServerResponse, data: unknown) => {
    response.writeHead(200, { "content-type": "application/json" });
    response.end(JSON.stringify({ code: 0, message: "ok", data }));
    return true;
  };
  const escape = (text: string) => text.replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`);

  const handle = (request: IncomingMessage, response: ServerResponse, raw: string): boolean => {
    const url = new URL(request.url ?? "/", "https://localhost");
    const path = url.pathname;
    if (!path.startsWith("/api/multi-role/books/")) return false;
    const body = (request.method === "POST" ? JSON.parse(raw || "{}") : {}) as Record<string, unknown>;
    switch (path.slice("/api/multi-role/books/".length)) {
      case "status":
        return json(response, status());
      case "enable":
        enables.push(body);
        asks = 0;
        return json(response, {
          contentResourceId,
          sharedParseStatus: "QUEUED",
          progress: { phase: "queue" },
        });
      case "voice-plans":
        return json(response, { selected, smartPlan, customPlans });
      case "voice-plan-detail":
        return json(response, {
          planId: url.searchParams.get("planId"),
          roleGroups: [
            { type: "MAIN", items: characters },
            { type: "OTHER", items: [{ characterId: "narrator", name: "旁白" }] },
          ],
        });
      case "voice-plan/create": {
        creates.push(body);
        const planId = `custom-${customPlans.length + 1}`;
        customPlans.push({
          planId,
          planType: "CUSTOM",
          planName: body.planName,
          previewScripts: [script("你好。")],
        });
        return json(response, { planId });
      }
      case "voice-selection/update":
        selections.push(body);
        selected = { selectedType: String(body.selectedType), selectedId: String(body.selectedId) };
        return json(response, null);
      case "ssml":
        conversions.push(body);
        return json(response, {
          ssml: `<speak><voice name="${options.voiceEngine}">${escape(String(body.text ?? ""))}</voice></speak>`,
        });
      default:
        return false;
    }
  };
  return { handle, enables, conversions, creates, selections, customPlans, contentResourceId };
}
