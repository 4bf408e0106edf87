// The service's runtime configuration, GET "/api/configs"; the frame keeps its `data` as
// "sysConfig".
import { apiBase } from "./config";
import { httpClient, type Envelope } from "./httpClient";

export const SYS_CONFIG_KEY = "sysConfig";

export function fetchServiceConfigs(): Promise<Envelope> {
  return httpClient.get<Envelope>(`${apiBase}/configs`);
}

/** Fetches the configuration and stores its `data` under "sysConfig"; the data, or undefined. */
export async function refreshServiceConfigs(): Promise<unknown> {
  const answer = await fetchServiceConfigs();
  if (answer?.data === undefined || answer.data === null) return undefined;
  window.localStorage.setItem(SYS_CONFIG_KEY, JSON.stringify(answer.data));
  return answer.data;
}
