#!/usr/bin/env python3
"""Writes chat_templates.json: templates, their variables and what python3-jinja2 renders of them
in the environment tokenizers use (trim_blocks, lstrip_blocks, a sandbox, raise_exception and a
tojson that keeps non-ASCII text). A case jinja2 refuses records the error instead.

Also writes each template as a seed of the renderer's fuzz target (../../../fuzz/seeds/chat_template).

Run from this folder: python3 make_chat_templates.py
"""
import json
import os

from jinja2.sandbox import ImmutableSandboxedEnvironment


class Raised(Exception):
    pass


def raise_exception(message):
    raise Raised(message)


def tojson(value, indent=None):
    return json.dumps(value, ensure_ascii=False, indent=indent)


ENV = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True)
ENV.globals["raise_exception"] = raise_exception
ENV.filters["tojson"] = tojson

CHAT = [
    {"role": "system", "content": "You are terse."},
    {"role": "user", "content": "  Hi there \n"},
    {"role": "assistant", "content": "Hello."},
    {"role": "user", "content": "Übersetze: ça va?"},
]
AUDIO = [{"role": "user", "content": "<|audio|><|audio|>can you transcribe the speech into a written format?"}]
BASE = {"messages": CHAT, "add_generation_prompt": True, "bos_token": "<s>", "eos_token": "</s>"}

GRANITE = (
    "{%- if messages[0]['role'] == 'system' %}\n"
    "    {%- set system_message = messages[0]['content'] %}\n"
    "    {%- set loop_messages = messages[1:] %}\n"
    "{%- else %}\n"
    "    {%- set system_message = \"Knowledge Cutoff Date: April 2024. You are Granite.\" %}\n"
    "    {%- set loop_messages = messages %}\n"
    "{%- endif %}\n"
    "{{- '<|start_of_role|>system<|end_of_role|>' + system_message + '<|end_of_text|>\\n' }}\n"
    "{%- for message in loop_messages %}\n"
    "    {%- if message['role'] == 'user' %}\n"
    "        {{- '<|start_of_role|>user<|end_of_role|>' + message['content'] + '<|end_of_text|>\\n' }}\n"
    "    {%- elif message['role'] == 'assistant' %}\n"
    "        {{- '<|start_of_role|>assistant<|end_of_role|>' + message['content'] + '<|end_of_text|>\\n' }}\n"
    "    {%- else %}\n"
    "        {{- raise_exception('Unknown role: ' ~ message['role']) }}\n"
    "    {%- endif %}\n"
    "    {%- if loop.last and add_generation_prompt %}\n"
    "        {{- '<|start_of_role|>assistant<|end_of_role|>' }}\n"
    "    {%- endif %}\n"
    "{%- endfor %}\n"
)

LLAMA = (
    "{{ bos_token }}{% for message in messages %}"
    "{% if (message['role'] == 'user') != (loop.index0 % 2 == 0) and message['role'] != 'system' %}"
    "{{ raise_exception('Conversation roles must alternate user/assistant/user/assistant/...') }}{% endif %}"
    "{% if message['role'] == 'system' %}{{ '<<SYS>>\\n' + message['content'] | trim + '\\n<</SYS>>\\n\\n' }}"
    "{% elif message['role'] == 'user' %}{{ '[INST] ' + message['content'] | trim + ' [/INST]' }}"
    "{% else %}{{ ' ' + message['content'] | trim + ' ' + eos_token }}{% endif %}{% endfor %}"
)

CHATML = (
    "{% for message in messages %}\n"
    "{% if loop.first and message.role != 'system' %}<|im_start|>system\nDefault.<|im_end|>\n{% endif %}\n"
    "<|im_start|>{{ message.role }}\n{{ message.content }}<|im_end|>\n"
    "{% endfor %}\n"
    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}\n"
)

NAMESPACE = (
    "{% set ns = namespace(found=false, count=0) %}"
    "{% for m in messages %}{% if m.role == 'system' %}{% set ns.found = true %}{% endif %}"
    "{% set ns.count = ns.count + 1 %}{% endfor %}"
    "{{ ns.found }} {{ ns.count }}"
)

# (name, template, variables or None for BASE)
CASES = [
    ("granite with system", GRANITE, None),
    ("granite audio prompt", GRANITE, {**BASE, "messages": AUDIO}),
    ("granite without generation prompt", GRANITE, {**BASE, "add_generation_prompt": False}),
    ("granite unknown role", GRANITE, {**BASE, "messages": [{"role": "tool", "content": "x"}]}),
    ("llama alternation", LLAMA, {**BASE, "messages": CHAT[1:]}),
    ("llama with system", LLAMA, {**BASE, "messages": CHAT[:2]}),
    ("llama broken alternation", LLAMA, {**BASE, "messages": [CHAT[1], CHAT[1]]}),
    ("chatml", CHATML, None),
    ("chatml no system", CHATML, {**BASE, "messages": CHAT[1:2]}),
    ("namespace", NAMESPACE, None),
    ("loop variables",
     "{% for m in messages %}{{ loop.index0 }}/{{ loop.index }}/{{ loop.length }}/{{ loop.revindex }}"
     "{% if loop.first %}F{% endif %}{% if loop.last %}L{% endif %};{% endfor %}", None),
    ("loop filter and else",
     "{% for m in messages if m.role == 'user' %}{{ m.content|trim }}|{% else %}none{% endfor %}"
     "{% for x in [] %}x{% else %}empty{% endfor %}", None),
    ("set scoping", "{% set x = 1 %}{% for i in [1, 2] %}{{ x }}{% set x = x + 10 %}{{ x }},{% endfor %}{{ x }}", None),
    ("whitespace control", "a  {%- if true -%}  b  {%- endif -%}  c\n  {% if true %}\n  d\n  {% endif %}\n{# note #}\ne\n", None),
    ("plus keeps blanks", "x\n  {%+ if true %}y{% endif +%}\nz", None),
    ("line ends", "a\r\nb{{ 'c\r\nd' }}\re{% if true %}\r\nx{% endif %}\r\n\r\n", None),
    ("comments", "a{# one #}b\n  {#- two -#}  c", None),
    ("subscripts and slices",
     "{{ messages[0]['role'] }} {{ messages[-1].content }} {{ messages[1:3]|length }} "
     "{{ 'abcdef'[1:4] }} {{ 'abcdef'[::-2] }} {{ [1, 2, 3][-2:] }} {{ 'héllo'[1] }}", None),
    ("arithmetic", "{{ 1 + 2 * 3 }} {{ 7 // 2 }} {{ -7 % 3 }} {{ 7 / 2 }} {{ 2 - 5 }} {{ 1.5 * 2 }} {{ 'ab' * 3 }}", None),
    ("concatenation", "{{ 'a' ~ 1 ~ none ~ true }} {{ 'a' + 'b' }} {{ [1] + [2, 3] }} {{ 'x' ~ undefined_name ~ 'y' }}", None),
    ("comparisons",
     "{{ 1 < 2 }} {{ 2 <= 1 }} {{ 'a' < 'b' }} {{ 1 == 1.0 }} {{ 'x' != 'y' }} {{ [1, 2] == [1, 2] }} "
     "{{ 3 > 2 > 1 }}", None),
    ("logic", "{{ true and false }} {{ 0 or 'x' }} {{ not [] }} {{ '' or none }} {{ 1 and 2 }}", None),
    ("membership",
     "{{ 'ell' in 'hello' }} {{ 2 in [1, 2] }} {{ 'role' in messages[0] }} {{ 'x' not in 'abc' }}", None),
    ("inline if", "{{ 'yes' if add_generation_prompt else 'no' }}|{{ 'x' if false }}|", None),
    ("tests",
     "{{ messages is defined }} {{ nothing is undefined }} {{ none is none }} {{ 'a' is string }} "
     "{{ 1 is number }} {{ 1 is integer }} {{ 1.5 is float }} {{ messages[0] is mapping }} "
     "{{ messages is sequence }} {{ true is boolean }} {{ nothing is not defined }}", None),
    ("filters",
     "[{{ '  pad \n'|trim }}] {{ messages|length }} {{ 'ÀbC'|lower }} {{ 'ÀbC'|upper }} "
     "{{ 'héllo'|length }} {{ nothing|default('dflt') }} {{ ''|default('e', true) }} "
     "{{ [3, 4]|first }} {{ [3, 4]|last }} {{ ['a', 'b']|join(', ') }} {{ 5|string }} {{ '42'|int + 1 }}", None),
    ("tojson",
     "{{ messages[3]|tojson }} {{ [1, 2.5, none, true, 'q\"\\\\']|tojson }} {{ {'k': [1, {}]}|tojson(indent=2) }}", None),
    ("methods",
     "[{{ '  a b  '.strip() }}] [{{ 'xxaxx'.strip('x') }}] [{{ '  a'.lstrip() }}] [{{ 'a  '.rstrip() }}] "
     "{{ 'hello'.startswith('he') }} {{ 'hello'.endswith('x') }} {{ 'a,b,,c'.split(',') }} "
     "{{ ' a  b '.split() }} {{ 'aXbX'.replace('X', '-') }} {{ 'Ab'.lower() }}{{ 'Ab'.upper() }} "
     "{% for k, v in messages[0].items() %}{{ k }}={{ v }};{% endfor %} {{ messages[0].get('nope', 'd') }} "
     "{{ messages[0].keys()|list }}", None),
    ("literals", "{{ [1, 'two', [3]] }} {{ {'a': 1, 'b': 'c'} }} {{ 1e3 }} {{ 0.1 + 0.2 }} {{ none }} {{ True }}", None),
    ("repr of messages", "{{ messages[0] }}", None),
    ("string escapes", "{{ '\\u00e9|\\x41|\\q|\\101|\\a|\\'|\\\"|\\\\|\\U0001F600|a\\\nb' ~ \"\\t\\\"\" }}", None),
    ("raise", "{{ raise_exception('Only user and assistant roles are supported!') }}", None),
    ("raise inside a branch", "{% if messages|length > 2 %}{{ raise_exception('too long') }}{% endif %}ok", None),
    ("unknown tag", "{% macro m() %}x{% endmacro %}", None),
    ("unknown filter", "{{ messages|map(attribute='role')|list }}", None),
    ("unknown function", "{{ range(3) }}", None),
    ("unknown method", "{{ 'abc'.title() }}", None),
    ("generation tag", "{% generation %}x{% endgeneration %}", None),
    ("unclosed tag", "{% if true %}x", None),
    ("stray end", "x{% endif %}", None),
    ("attribute of undefined", "{{ nothing.field }}", None),
    ("type error", "{{ 'a' + 1 }}", None),
]

UNSUPPORTED_BY_US = {"unknown filter", "unknown function", "unknown method", "generation tag",
                     "unknown tag"}


def main():
    out = []
    for name, template, variables in CASES:
        variables = variables if variables is not None else BASE
        # Sorted keys both here and in the C++ reader, whose objects sort them.
        variables = json.loads(json.dumps(variables, sort_keys=True))
        case = {"name": name, "template": template, "variables": variables}
        try:
            case["output"] = ENV.from_string(template).render(**variables)
        except Raised as e:
            case["raised"] = str(e)
        except Exception as e:  # noqa: BLE001 - any refusal is a failure the renderer must report
            case["error"] = type(e).__name__
        if name in UNSUPPORTED_BY_US:
            # jinja2 knows these; our subset refuses them, so the case checks the refusal.
            case.pop("output", None)
            case["error"] = "unsupported"
        out.append(case)
    with open("chat_templates.json", "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False, indent=1, sort_keys=True)
        f.write("\n")
    seeds = os.path.join("..", "..", "..", "fuzz", "seeds", "chat_template")
    os.makedirs(seeds, exist_ok=True)
    for i, (_, template, _) in enumerate(CASES):
        with open(os.path.join(seeds, "%02d.jinja" % i), "w", encoding="utf-8") as f:
            f.write(template)


if __name__ == "__main__":
    main()
