// @vitest-environment node
// antd's component styles as the build writes them into one stylesheet for light and dark.
import { describe, expect, it } from "vitest";
import { buildComponentStyleSheet, extractComponentStyles } from "../../../scripts/componentStyles.tsx";

// A style path is "<hash class>|<Component>-<part>|<class>|<icon class>"; the icon reset has no
// hash class.
const COMPONENTS = [
  "App-App",
  "Button-Button",
  "Input-Component",
  "Input-TextArea",
  "Select-Select",
  "Dropdown-Dropdown",
  "Spin-Spin",
  "Empty-Empty",
  "Tooltip-Tooltip",
  "Modal-Modal",
  "Modal-confirm",
  "Message-Message",
  "Notification-Notification",
  "Checkbox-Checkbox",
  "Progress-Progress",
  "Drawer-Drawer",
  "Radio-Radio",
  "Badge-Badge",
  "Breadcrumb-Breadcrumb",
  "ant-design-icons",
];

describe("component style sheet", () => {
  it("is the same text under the light and the dark theme", () => {
    const light = extractComponentStyles(false);
    const dark = extractComponentStyles(true);
    expect(light.flatMap((part) => [...part.hashes.keys()]).length).toBeGreaterThan(COMPONENTS.length);
    expect(dark).toEqual(light);
  });

  it("holds every component of the library and its dialogs and ends with the rule that lists them", () => {
    const sheet = buildComponentStyleSheet();
    expect(sheet.themeDependent).toEqual([]);
    const components = new Set(sheet.paths.map((path) => path.split("|")[1]));
    expect(COMPONENTS.filter((component) => !components.has(component))).toEqual([]);
    const rule = /\.data-ant-cssinjs-cache-path\{content:"([^"]*)";\}$/.exec(sheet.css);
    expect(rule?.[1]?.split(";").map((entry) => entry.slice(0, entry.lastIndexOf(":")))).toEqual(sheet.paths);
    expect(sheet.css).toContain(".quorvel-btn");
  });
});
