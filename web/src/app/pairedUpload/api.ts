// The five paired-upload calls. They show no toast of their own: the page words every refusal.
// A transfer id comes from the service and is one path segment, whatever it holds.
import { apiBase } from "@/services/config";
import { httpClient, type Envelope, type HttpClient } from "@/services/httpClient";
import { multipartBody } from "@/store/transferHttp";

export interface PairedSession {
  sessionId: string;
  bindToken: string;
  sessionIdleTimeoutSeconds?: number;
}

export interface InitRequest {
  sessionId: string;
  bindToken: string;
  fileName: string;
  fileSize: number;
  fileHash: string;
  ext: string;
  bizType: string;
  chunkSize: number;
  totalChunks: number;
}

export interface InitAnswer {
  transferId: string;
  uploadId?: string;
  uploadStatus: number;
  currentIndex?: number;
}

type Credentials = Pick<PairedSession, "sessionId" | "bindToken">;

const QUIET = { skipGlobalBusinessError: true, silent: true } as const;
const transferPath = (transferId: string) =>
  `${apiBase}/imports/web/transfers/${encodeURIComponent(transferId)}`;

export function pairedUploadApi(client: HttpClient = httpClient) {
  return {
    async bind(pairingCode: string, webClientId: string, importType?: string): Promise<PairedSession> {
      const answer = await client.post<Envelope<PairedSession>>(
        `${apiBase}/imports/web/sessions/bind`,
        { pairingCode, webClientId, importType },
        QUIET,
      );
      return answer.data as PairedSession;
    },
    async init(request: InitRequest, signal?: AbortSignal): Promise<InitAnswer> {
      const answer = await client.post<Envelope<InitAnswer>>(
        `${apiBase}/imports/web/transfers/upload/init`,
        request,
        {
          ...QUIET,
          signal,
        },
      );
      return answer.data as InitAnswer;
    },
    async chunk(transferId: string, index: number, chunk: Blob, session: Credentials, signal?: AbortSignal) {
      // A body of our own: WebKitGTK cannot read back a FormData that holds a blob, which the
      // authenticated fetch does with every body ("Unable to read form data blob").
      const { body, contentType } = multipartBody([
        { name: "bindToken", value: session.bindToken },
        { name: "chunk", value: chunk },
        { name: "sessionId", value: session.sessionId },
      ]);
      await client.put(`${transferPath(transferId)}/upload/chunk/${index}`, body, {
        ...QUIET,
        signal,
        headers: { "Content-Type": contentType },
      });
    },
    async commit(transferId: string, finalHash: string, session: Credentials, signal?: AbortSignal) {
      await client.post(
        `${transferPath(transferId)}/upload/commit`,
        { bindToken: session.bindToken, finalHash, sessionId: session.sessionId },
        { ...QUIET, signal },
      );
    },
    async cancel(transferId: string, session: Credentials) {
      await client.post(
        `${transferPath(transferId)}/cancel`,
        { sessionId: session.sessionId, bindToken: session.bindToken, reason: "WEB_CANCEL" },
        QUIET,
      );
    },
  };
}

export type PairedUploadApi = ReturnType<typeof pairedUploadApi>;
