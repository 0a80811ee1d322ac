// A convenience only; every page reads without it.  The keys p and n (or
// the left and right arrows) go to the previous and next page.
document.addEventListener("keydown", function (e) {
  if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
  var t = e.target;
  if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
  var rel = { p: "prev", ArrowLeft: "prev", n: "next", ArrowRight: "next" }[e.key];
  if (!rel) return;
  var link = document.querySelector('link[rel="' + rel + '"]');
  if (link) window.location.href = link.href;
});
