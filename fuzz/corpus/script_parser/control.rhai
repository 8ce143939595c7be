let x = 0;
do { x += 1; } until x >= 3;
let r = switch x { 1 | 2 => "low", 3..=5 if x > 2 => "mid", _ => "high" };
let m = #{a: 1, "x-y": [1, 2.5, 'c', true, ()]};
m.a += 0x10 + 0b1 + 0o7 + 1_000;
try { throw #{code: 7}; } catch (e) { m.code = e.code; }
while x > 0 { x -= 1; if x == 1 { continue; } }
m?.missing?["k"] ?? r
