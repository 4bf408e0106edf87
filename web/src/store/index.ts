// The browser-side store: the profile databases with their one queued write path, the app service
// with its file system, and remote book files. Importing it makes the app-service factory build
// `WebAppService`s.
import { installWebAppService } from "./appService";
import { installTransfers } from "./transfers";

export {
  currentDatabaseName,
  databaseNameOf,
  openProfileDatabase,
  runTransaction,
  waitForTransactions,
  getRecord,
  getAllRecords,
  putRecord,
  putLocalRecord,
  listLiveValues,
  subscribeChanges,
  notifyChanges,
  markDatabasesClearing,
  closeProfileDatabase,
  deleteProfileDatabase,
  DATABASE_VERSION,
  MESSAGES as DATABASE_MESSAGES,
  type ProfileDatabase,
  type ProfileTransaction,
} from "./database";
export { applyChanges } from "./applyChanges";
export { saveSettingsRecords, loadSettingsRecords } from "./settingsRecords";
export * from "./settingsDefaults";
export {
  IndexedDbFileSystem,
  IDENTITY_CHANGED_ERROR,
  FILE_MESSAGES,
  fileSafeTitle,
  resolveFilePath,
  bookFilePath,
  bookCoverPath,
  isIdentityChanged,
  type BaseDir,
  type ChatMessage,
  type BookTranslationRecord,
  type TranslationBook,
} from "./fileSystem";
export {
  WebAppService,
  APP_SERVICE_MESSAGES,
  getAppService,
  getGuestAppService,
  makeWebAppService,
  type Settings,
  type BookContent,
  type VoicePreferences,
} from "./appService";
export {
  RemoteFile,
  RemoteBlob,
  REQUEST_PART_SIZE,
  MAX_CACHE_CHUNK_SIZE,
  MAX_CACHE_ITEMS_SIZE,
} from "./remoteFile";
export {
  LIBRARY_MESSAGES,
  DISPLAY_ONLY_FIELDS,
  localBookId,
  isTextBook,
  storedBook,
  projectLibrary,
  choosePosition,
  upsertLibraryBooks,
  findDeletedBook,
  restoreLibraryBook,
  setBookRemoteCover,
  saveReadingProgress,
  applyBookOperation,
  removeLocalBooks,
  saveBookConfigRecord,
  loadBookConfigRecord,
  librarySummary,
  runLibraryCommand,
  assertCurrentAccount,
  type LibraryEntry,
  type LibrarySummary,
  type LibraryCommand,
} from "./library";
export { localFacade, CUSTOM_COVER_DIR, type LocalFacade, type FacadeAnswer } from "./facade";
export {
  libraryStore,
  groupStore,
  settingsStore,
  bookDataStore,
  decorateGroup,
  type LibraryEnv,
  type IdentityGuard,
  type GroupItem,
  type BookData,
} from "./libraryStores";
export {
  TRANSFER_MESSAGES,
  TRANSFER_CODES,
  configureTransferFiles,
  createTransferRunner,
  runTransfer,
  enqueueTransfer,
  waitForTransfer,
  transferKey,
  fileMissingError,
  type TransferFiles,
  type TransferFilesFactory,
  type TransferOperation,
} from "./transfers";
export {
  downloadFile,
  putBlob,
  md5OfBlob,
  multipartBody,
  isTransferUrl,
  StatusError,
  TRANSFER_HTTP_MESSAGES,
  type DownloadProgress,
} from "./transferHttp";
export {
  uploadFile,
  uploadDirect,
  ChunkedUploader,
  UPLOAD_MESSAGES,
  type UploadProgress,
  type UploadResult,
} from "./uploads";
export { configureTextBookConverter, type TextBookConverter } from "./appService";
export {
  refreshProjection,
  projectGroups,
  subscribeProjection,
  syncStatusStore,
  useBooksSync,
  type BooksSyncOptions,
  type BooksSyncStatus,
} from "./projection";
export * from "./types";

installWebAppService();
installTransfers();
