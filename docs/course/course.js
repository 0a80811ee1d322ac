// A convenience only; every page reads without it.  The keys p and n (or
// the left and right arrows) go to the previous and next page.  An arrow
// is left to a code block the reader last touched or focused, so that it
// scrolls that block sideways instead of leaving the page.
var inBlock = false;
function noteBlock(e) {
  inBlock = !!(e.target && e.target.closest && e.target.closest(".scroll, pre"));
}
document.addEventListener("mousedown", noteBlock);
document.addEventListener("touchstart", noteBlock, { passive: true });
document.addEventListener("focusin", noteBlock);
document.addEventListener("keydown", function (e) {
  if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
  var t = e.target;
  if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
  var rel = { p: "prev", ArrowLeft: "prev", n: "next", ArrowRight: "next" }[e.key];
  if (!rel) return;
  if (e.key.indexOf("Arrow") === 0 && inBlock) return;
  var link = document.querySelector('link[rel="' + rel + '"]');
  if (link) window.location.href = link.href;
});
