// The share calls of the service.
import { apiBase } from "./config";
import { httpClient, type Envelope } from "./httpClient";

export const shareApi = {
  checkSensitive: (data: unknown) => httpClient.post<Envelope>(`${apiBase}/sensitive/check`, data),
  createShare: (bookIds: readonly string[]) =>
    httpClient.post<Envelope>(`${apiBase}/share/create`, { bookIds }),
  shareDetail: (shareId: string) =>
    httpClient.get<Envelope>(`${apiBase}/share/detail`, { params: { shareId } }),
  addToShelf: (shareId: string, bookIds: readonly string[], returnExisted = false) =>
    httpClient.post<Envelope>(`${apiBase}/share/addToShelf`, { shareId, bookIds, returnExisted }),
};
