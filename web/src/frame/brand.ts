// The brand record and the brand rewrite every translated text passes through.
// The support address, store and web addresses of the maker are deployment settings: they come
// from the build's environment (VITE_QV_*) and are empty when unset.

export interface BrandConfig {
  isNewApp: boolean;
  name: string;
  logo: string;
  logoText: string;
  favicon: string;
  iosScheme: string;
  contactEmail: string;
  iosAppUrl: string;
  shareULinkOrigin: string;
  termsUrl: string;
  privacyUrl: string;
}

function setting(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export const brand: Readonly<BrandConfig> = Object.freeze({
  isNewApp: true,
  name: "Quorvel AI",
  logo: "/logo-black.png",
  logoText: "/logo-text.svg",
  favicon: "/favicon.ico",
  iosScheme: "quorvelai",
  // The support address is a deployment setting; a development build names a loopback mailbox.
  contactEmail: setting(import.meta.env.VITE_QV_CONTACT_EMAIL) || "support@localhost",
  iosAppUrl: setting(import.meta.env.VITE_QV_IOS_APP_URL),
  shareULinkOrigin: setting(import.meta.env.VITE_QV_SHARE_LINK_ORIGIN),
  termsUrl: setting(import.meta.env.VITE_QV_TERMS_URL),
  privacyUrl: setting(import.meta.env.VITE_QV_PRIVACY_URL),
});

// Every whole word "Quorvel" not followed by " AI".
const OLD_NAME = /\bQuorvel\b(?! AI)/g;

export function brandRewrite(text: string, config: Pick<BrandConfig, "isNewApp" | "name"> = brand): string {
  if (!config.isNewApp || typeof text !== "string") return text;
  return text.replace(OLD_NAME, config.name);
}
