// The most files one import request takes.
export const IMPORT_FILE_LIMIT = 20;
