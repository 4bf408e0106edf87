import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

vi.mock("@/frame/brand", async (original) => {
  const actual = await original<typeof import("@/frame/brand")>();
  return { ...actual, brand: { ...actual.brand, contactEmail: "help@localhost" } };
});
const navigate = vi.fn();
vi.mock("@/frame/navigation/navigate", () => ({ navigate: (target: string) => navigate(target) }));

afterEach(cleanup);

describe("contact page", () => {
  it("sets the title, shows the texts and the address as a mail link, and the logo goes to the library", async () => {
    const { default: ContactUsPage } = await import("@/app/contactus/page");
    render(<ContactUsPage />);
    expect(document.title).toMatch(/^Quorvel/);
    expect(screen.getByRole("heading")).toHaveTextContent("Contact us");
    expect(screen.getByText("feel free to email us.")).toBeInTheDocument();
    expect(screen.getByRole("link", { name: "help@localhost" })).toHaveAttribute(
      "href",
      "mailto:help@localhost",
    );
    fireEvent.click(screen.getAllByRole("button")[0]!);
    expect(navigate).toHaveBeenCalledWith("/library");
  });
});
