// The one fetch of the HTTP layer: service paths through the authenticated fetch, anything else
// through the platform's own.
import { authenticatedFetch } from "./authenticatedFetch";
import { isQuorvelServiceRequest } from "./servicePath";

export function routedFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  return isQuorvelServiceRequest(input) ? authenticatedFetch(input, init) : fetch(input, init);
}
