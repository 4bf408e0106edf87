const root = document.getElementById("root");
if (!root) throw new Error("Application root element is missing.");
root.textContent = "Quorvel";
