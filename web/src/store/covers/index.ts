// Book covers: default pictures, safe addresses, the shared cover cache, remote covers stored in
// the profile database, and the hooks that pick a tile's source.
export { defaultCoverOf, isSafeCoverUrl, displayCoverOf, DEFAULT_COVER_COUNT } from "./defaults";
export {
  CoverCache,
  bookCoverCache,
  COVER_REQUEST_RELEASED,
  type CoverValue,
  type CoverHandle,
} from "./cache";
export {
  readStoredCover,
  storeRemoteCover,
  MAX_STORED_COVERS,
  MAX_STORED_COVER_BYTES,
  type StoredCover,
} from "./remoteStore";
export {
  useRemoteImage,
  loadStorageImage,
  storageImageKind,
  redactImageUrls,
  IMAGE_STORAGE_HOST,
  IMAGE_MESSAGES,
} from "./remoteImage";
export {
  useBookCoverImgSrc,
  setLocalCoverSource,
  NO_LOCAL_COVER,
  type BookCoverSrc,
  type LocalCoverSource,
} from "./bookCoverSrc";
export { imageTypeOf, storableCover, rasterizeSvg, type ImageType } from "./sniff";
