// The component library's class prefix and theme for light and dark. Kept apart from the
// wrapper, which pulls in the interface languages, so that the build can render the components
// with exactly the page's configuration (scripts/componentStyles.tsx).
import { theme as antdTheme, type ThemeConfig } from "antd";
import { DARK_PALETTE, LIGHT_PALETTE } from "./theme";

export const CLASS_PREFIX = "quorvel";

// The desktop's interface font for the components too, the page's own stack (frame.css): the
// component library's default names other systems' fonts first, each one a font lookup at the
// first layout where it is not installed.
export const INTERFACE_FONT = 'system-ui, sans-serif, "Noto Color Emoji"';

export function componentTheme(dark: boolean): ThemeConfig {
  const palette = dark ? DARK_PALETTE : LIGHT_PALETTE;
  return {
    algorithm: dark ? antdTheme.darkAlgorithm : antdTheme.defaultAlgorithm,
    token: {
      fontFamily: INTERFACE_FONT,
      colorPrimary: palette.primary,
      colorLink: palette.link,
      colorBgContainer: palette.container,
      colorText: palette.text,
      colorTextSecondary: palette.secondaryText,
      controlItemBgHover: palette.hover,
      colorBgTextHover: palette.hover,
    },
    components: {
      Modal: { borderRadiusLG: 16 },
      Dropdown: { borderRadiusLG: 12 },
    },
  };
}
