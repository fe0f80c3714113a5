document.addEventListener("DOMContentLoaded", () => {
  document.querySelector("h1").title = "packed by dravo";
});
