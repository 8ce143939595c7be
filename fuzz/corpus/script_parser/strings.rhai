let s = "  Hello, World  ";
s.trim();
let parts = s.split(", ");
s.replace("World", "Rhai");
let t = `${parts[0].to_upper()}-${s.sub_string(0, 5)}-${s.len()}`;
let c = t[0];
t.pad(30, '.');
[t, c, "é".chars(), t.index_of('-'), to_json(#{t: t})]
