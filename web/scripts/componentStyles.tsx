// The component library's styles, rendered at build time. antd writes each component's style
// into the page when the component first renders; here the components of the first screen are
// rendered once in Node, with the page's class prefix and theme, and their style text is written
// out as one CSS file. The file ends with the rule `.data-ant-cssinjs-cache-path{content:"…"}`
// listing the style paths it holds: on its first style the page's cssinjs reads that rule and
// neither builds nor inserts a listed path. A path the file lacks is still built at run time.
//
// The file is keyed by path alone and serves light and dark alike, so only a path whose text is
// the same under both themes goes in. Token and CSS-variable styles depend on the theme and stay
// at run time.
//
// antd keeps its own copy of @ant-design/cssinjs (tokens and the icon reset style) beside the one
// its component style hooks use; each copy has its own cache, so both are collected, and their
// paths share the one rule both copies read.
import { createRequire } from "node:module";
import * as cssinjs from "@ant-design/cssinjs";
import {
  AppstoreOutlined,
  DownOutlined,
  PlusOutlined,
  SearchOutlined,
  SettingOutlined,
} from "@ant-design/icons";
import {
  App,
  Badge,
  Breadcrumb,
  Button,
  Checkbox,
  ConfigProvider,
  Drawer,
  Dropdown,
  Empty,
  Input,
  message,
  Modal,
  notification,
  Progress,
  Radio,
  Select,
  Space,
  Spin,
  Tooltip,
} from "antd";
import type { ReactNode } from "react";
import { renderToString } from "react-dom/server";
import { CLASS_PREFIX, componentTheme } from "../src/frame/componentTheme.ts";

type CssinjsModule = typeof cssinjs;
type StyleCache = ReturnType<CssinjsModule["createCache"]>;

const CACHE_MAP_RULE = /\.data-ant-cssinjs-cache-path\{content:"([^"]*)";\}$/;

// The copy antd resolves for itself (the same module when the two agree).
const antdCssinjs = createRequire(createRequire(import.meta.url).resolve("antd"))(
  "@ant-design/cssinjs",
) as CssinjsModule;
const copies: CssinjsModule[] =
  antdCssinjs.StyleProvider === cssinjs.StyleProvider ? [cssinjs] : [cssinjs, antdCssinjs];

const OPTIONS = [
  { label: "One", value: "one" },
  { label: "Two", value: "two" },
];

// One of each component, sub-component and pop-up panel the library and its dialogs use, the
// application's first screen. Every other component's style (settings, the reader, feedback and
// more) is built by the page when first shown, as before: the file is parsed before the first
// script runs, so each rule in it holds up every start. The pop-up components render their
// panel only when open in a browser, so their internal panels stand in.
function Components() {
  return (
    <>
      <Button type="primary" icon={<PlusOutlined />}>
        Button
      </Button>
      <Button type="text" shape="circle" icon={<SettingOutlined />} loading />
      <Button type="link" danger>
        Link
      </Button>
      <Space.Compact>
        <Input prefix={<SearchOutlined />} allowClear />
        <Button icon={<DownOutlined />} />
      </Space.Compact>
      <Space>
        <Input.TextArea autoSize showCount maxLength={10} />
      </Space>
      <Spin />
      <Spin spinning>
        <div />
      </Spin>
      <Progress percent={40} />
      <Progress type="circle" percent={40} />
      <Checkbox>Checkbox</Checkbox>
      <Radio.Group options={OPTIONS} />
      <Select options={OPTIONS} />
      <Badge count={3}>
        <AppstoreOutlined />
      </Badge>
      <Badge dot />
      <Empty />
      <Breadcrumb items={[{ title: "One" }, { title: "Two" }]} />
      <Tooltip title="Tooltip">
        <span />
      </Tooltip>
      <Tooltip._InternalPanelDoNotUseOrYouWillBeFired title="Tooltip" />
      <Dropdown menu={{ items: [{ key: "one", label: "One" }] }}>
        <span />
      </Dropdown>
      <Select._InternalPanelDoNotUseOrYouWillBeFired options={OPTIONS} />
      <Modal open={false} />
      <Drawer open={false} />
      <Modal._InternalPanelDoNotUseOrYouWillBeFired title="Modal" />
      <Modal._InternalPanelDoNotUseOrYouWillBeFired type="confirm" title="Confirm" />
      <message._InternalPanelDoNotUseOrYouWillBeFired content="Message" type="success" />
      <notification._InternalPanelDoNotUseOrYouWillBeFired title="Notification" />
    </>
  );
}

function withCaches(caches: StyleCache[], children: ReactNode): ReactNode {
  return copies.reduce<ReactNode>((tree, copy, index) => {
    const Provider = copy.StyleProvider;
    return <Provider cache={caches[index]}>{tree}</Provider>;
  }, children);
}

interface Extracted {
  // The style text, without the path rule.
  css: string;
  // Each path's hash; the hash is built from the path and its style text.
  hashes: Map<string, string>;
}

function splitExtracted(text: string): Extracted {
  const match = CACHE_MAP_RULE.exec(text);
  if (!match) throw new Error("componentStyles: the extracted styles lack their path rule");
  const hashes = new Map<string, string>();
  for (const entry of (match[1] ?? "").split(";").filter(Boolean)) {
    const separator = entry.lastIndexOf(":");
    hashes.set(entry.slice(0, separator), entry.slice(separator + 1));
  }
  return { css: text.slice(0, match.index), hashes };
}

// Renders the components under one theme; one cache per cssinjs copy, in the order of `copies`.
function renderCaches(dark: boolean): StyleCache[] {
  const caches = copies.map((copy) => copy.createCache());
  renderToString(
    withCaches(
      caches,
      <ConfigProvider prefixCls={CLASS_PREFIX} theme={componentTheme(dark)} modal={{ centered: true }}>
        <App>
          <Components />
        </App>
      </ConfigProvider>,
    ),
  );
  return caches;
}

function extract(copy: CssinjsModule, cache: StyleCache): Extracted {
  return splitExtracted(copy.extractStyle(cache, { plain: true, types: ["style"] }));
}

// Each copy's component style text under one theme (for tests that compare the themes).
export function extractComponentStyles(dark: boolean): Extracted[] {
  const caches = renderCaches(dark);
  return copies.map((copy, index) => extract(copy, caches[index]!));
}

// Drops from `cache` every style path whose hash differs in `other`.
function dropThemeDependent(cache: StyleCache, own: Extracted, other: Extracted): string[] {
  const dropped = [...own.hashes]
    .filter(([path, hash]) => other.hashes.get(path) !== hash)
    .map(([path]) => path);
  for (const path of dropped) cache.update(["style", ...path.split("|")], () => null);
  return dropped;
}

export interface ComponentStyleSheet {
  // The CSS file's text.
  css: string;
  // The paths it holds.
  paths: string[];
  // The paths left to run time because their text differs between light and dark.
  themeDependent: string[];
}

export function buildComponentStyleSheet(): ComponentStyleSheet {
  const light = renderCaches(false);
  const dark = renderCaches(true);
  const themeDependent: string[] = [];
  const parts = copies.map((copy, index) => {
    const cache = light[index]!;
    themeDependent.push(...dropThemeDependent(cache, extract(copy, cache), extract(copy, dark[index]!)));
    return extract(copy, cache);
  });
  const hashes = parts.flatMap((part) => [...part.hashes]);
  const map = hashes.map(([path, hash]) => `${path}:${hash}`).join(";");
  return {
    css: `${parts.map((part) => part.css).join("")}.data-ant-cssinjs-cache-path{content:"${map}";}`,
    paths: hashes.map(([path]) => path),
    themeDependent,
  };
}
