// The filter bar: the search box with its history, the type selector and the sort selector, with
// the breadcrumb back to all books inside a category.
import {
  CloseOutlined,
  SearchOutlined,
  SortAscendingOutlined,
  SortDescendingOutlined,
} from "@ant-design/icons";
import { Breadcrumb, Dropdown, Input, Select } from "antd";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "@/frame/i18n";
import { SHELF_SORTS, SHELF_TYPES, type ShelfType } from "@/store/shelf";
import { useFilterStore } from "../actions/filterState";

export const SEARCH_DEBOUNCE_MS = 800;

const TYPE_LABELS: Record<ShelfType, string> = {
  "All Files": "library_all_files",
  PDF: "PDF",
  EPUB: "EPUB",
  TXT: "TXT",
  Groups: "library_type_groups",
  "Web Page": "library_web_page",
};

function SearchBox() {
  const { t } = useTranslation();
  const history = useFilterStore((state) => state.history);
  const setSearch = useFilterStore((state) => state.setSearch);
  const removeHistory = useFilterStore((state) => state.removeHistory);
  const [text, setText] = useState(useFilterStore.getState().searchValue);
  const [open, setOpen] = useState(false);
  const composing = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => () => clearTimeout(timer.current), []);

  const schedule = (value: string) => {
    clearTimeout(timer.current);
    if (composing.current) return;
    timer.current = setTimeout(() => setSearch(value), SEARCH_DEBOUNCE_MS);
  };
  const items = history.map((entry) => ({
    key: entry,
    label: (
      <span className="search-history-entry">
        <span>{entry}</span>
        <CloseOutlined
          aria-label={t("common_delete")}
          onClick={(event) => {
            event.stopPropagation();
            removeHistory(entry);
          }}
        />
      </span>
    ),
  }));
  return (
    <Dropdown
      open={open && !text && items.length > 0}
      menu={{
        items,
        onClick: ({ key }) => {
          setText(key);
          setSearch(key);
          setOpen(false);
        },
      }}
    >
      <Input
        className="library-search"
        allowClear
        prefix={<SearchOutlined />}
        placeholder={t("common_search_placeholder")}
        aria-label={t("common_search")}
        value={text}
        onFocus={() => setOpen(true)}
        onBlur={() => setTimeout(() => setOpen(false), 150)}
        onCompositionStart={() => (composing.current = true)}
        onCompositionEnd={(event) => {
          composing.current = false;
          schedule(event.currentTarget.value);
        }}
        onChange={(event) => {
          setText(event.target.value);
          schedule(event.target.value);
        }}
        onPressEnter={() => {
          clearTimeout(timer.current);
          setSearch(text);
        }}
      />
    </Dropdown>
  );
}

export function FilterBar({ groupTitle, onAllBooks }: { groupTitle: string | null; onAllBooks: () => void }) {
  const { t } = useTranslation();
  const selectedType = useFilterStore((state) => state.selectedType);
  const selectedSort = useFilterStore((state) => state.selectedSort);
  const sortOrder = useFilterStore((state) => state.sortOrder);
  const setType = useFilterStore((state) => state.setType);
  const chooseSort = useFilterStore((state) => state.chooseSort);
  return (
    <div className="library-filter-bar">
      {groupTitle === null ? (
        <span className="library-all-books">{t("library_all_books")}</span>
      ) : (
        <Breadcrumb
          items={[
            { title: <a onClick={onAllBooks}>{t("library_all_books")}</a> },
            { title: <span>{groupTitle}</span> },
          ]}
        />
      )}
      <div className="library-filter-controls">
        <SearchBox />
        <Select
          aria-label="type"
          className="library-type-select"
          value={selectedType}
          onChange={setType}
          options={SHELF_TYPES.map((type) => ({ value: type, label: t(TYPE_LABELS[type]) }))}
        />
        <Dropdown
          trigger={["click"]}
          menu={{
            selectedKeys: selectedSort ? [selectedSort] : [],
            items: SHELF_SORTS.map((sort) => ({ key: sort, label: sort })),
            onClick: ({ key }) => chooseSort(key as (typeof SHELF_SORTS)[number]),
          }}
        >
          <button
            type="button"
            className="library-sort-button"
            aria-label="sort"
            data-sort={selectedSort}
            data-order={sortOrder}
          >
            {sortOrder === "new" ? <SortDescendingOutlined /> : <SortAscendingOutlined />} {selectedSort}
          </button>
        </Dropdown>
      </div>
    </div>
  );
}
