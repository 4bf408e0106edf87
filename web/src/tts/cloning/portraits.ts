// The seven default portraits of cloned voices, among the service's static files.
import { serviceRegion } from "@/services/serviceRegion";

export const PORTRAIT_PATH = "/static/file/static/voice/portrait/";
export const DEFAULT_PORTRAITS = 7;
/** The choice that stands for an uploaded portrait. */
export const UPLOADED_PORTRAIT = 7;

export const portraitUrls = (base: string): string[] =>
  Array.from(
    { length: DEFAULT_PORTRAITS },
    (_, i) => `${base.replace(/\/+$/, "")}${PORTRAIT_PATH}${i + 1}.png`,
  );

/** The default portraits' addresses on the service's region. */
export async function defaultPortraits(): Promise<string[]> {
  try {
    return portraitUrls((await serviceRegion.getRegion()).base);
  } catch {
    return [];
  }
}
