// The maker's community pages, one for the CN region and one elsewhere: build settings, loopback
// by default.
const setting = (value: unknown, fallback: string) => (typeof value === "string" && value ? value : fallback);

export const COMMUNITY_URLS = Object.freeze({
  domestic: setting(import.meta.env.VITE_QV_COMMUNITY_URL_CN, "https://localhost/community/cn"),
  global: setting(import.meta.env.VITE_QV_COMMUNITY_URL, "https://localhost/community"),
});
