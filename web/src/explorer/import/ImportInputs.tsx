import type { ImportApi } from "./useImport";
import { IMPORT_ACCEPT } from "./rules";

/** The hidden inputs behind "导入文件…" and "导入文件夹…". */
export function ImportInputs({ api }: { api: ImportApi }) {
  return (
    <>
      <input
        ref={api.inputRef}
        type="file"
        multiple
        accept={IMPORT_ACCEPT}
        hidden
        data-testid="import-file-input"
        onChange={(event) => api.onPicked(event.currentTarget)}
      />
      <input
        ref={(element) => {
          api.folderInputRef.current = element;
          element?.setAttribute("webkitdirectory", "");
        }}
        type="file"
        multiple
        hidden
        data-testid="import-folder-input"
        onChange={(event) => api.onPicked(event.currentTarget)}
      />
    </>
  );
}
